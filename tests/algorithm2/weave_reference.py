"""Plain-Python statements of the component search, the bridging passes and
the label propagation, read line by line from their definitions. Slow; used
only to compare the native functions with on small generated inputs."""

import numpy as np


def components(X, connections):
    n = int(X.n)
    visited, is_labeled = [0] * n, [0] * n
    for i in range(X.labeled_count):
        is_labeled[X.labeled_indices[i]] = 1
    found, vcl = [], np.zeros(n, dtype=np.uint8)
    for start in range(n):
        if visited[start]:
            continue
        queue, front, nodes = [start], 0, []
        visited[start] = 1
        flag = is_labeled[start]
        while front < len(queue):
            node = queue[front]
            front += 1
            nodes.append(node)
            for neighbor in connections.to_numpy(node).tolist():
                if not visited[neighbor]:
                    visited[neighbor] = 1
                    if not flag:
                        flag = is_labeled[neighbor]
                    queue.append(neighbor)
        for idx in nodes:
            vcl[idx] = flag
        found.append((nodes, flag))
    return found, vcl


def connect(knn, knn_w, comps, vcl, connections, weights):
    success = vcl.copy()

    def join(node, other, w):
        if not connections.contains(node, other):
            connections.append(node, other)
            weights.append(node, w)
        if not connections.contains(other, node):
            connections.append(other, node)
            weights.append(other, w)

    for nodes, flag in comps:
        if flag:
            continue
        done = False
        for node in nodes:
            for p, other in enumerate(knn[node].tolist()):
                if vcl[other]:
                    join(node, other, float(knn_w[node][p]))
                    for v in nodes:
                        success[v] = True
                    done = True
                    break
            if done:
                break
    while not success.all():
        found, progress = set(), False
        if len(comps) <= 0:
            raise SystemError("NO PROGRESS :)")
        for nodes, flag in comps:
            if flag:
                continue
            for node in nodes:
                if success[node]:
                    continue
                hit = False
                for p, other in enumerate(knn[node].tolist()):
                    if success[other]:
                        join(node, other, float(knn_w[node][p]))
                        found.add(node)
                        progress = hit = True
                        break
                if hit or progress:
                    break
            for v in found:
                success[v] = True
        if not progress:
            raise SystemError("NO PROGRESS :)")
    return connections, weights


def propagate(connections, weights, labels, max_iterations=100, tolerance=1e-4):
    n = len(labels)
    scores = [0.0] * n
    passes = 0
    while max_iterations:
        passes += 1
        max_diff = 0.0
        for i in range(n):
            if labels[i] != -1:
                continue
            neighbors, ws = connections.to_numpy(i).tolist(), weights.to_numpy(i)
            votes = {}
            for j, neighbor in enumerate(neighbors):
                label = int(labels[neighbor])
                if label != -1:
                    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                        inv = np.float64(1.0) / np.float64(ws[j])
                        vote = float(inv * inv)
                    votes[label] = votes[label] + vote if label in votes else vote
            best, best_label = -1.0, -1
            for label, total in votes.items():
                if total > best:
                    best, best_label = total, label
            diff = abs(scores[i] - best)
            scores[i], labels[i] = best, best_label
            if diff > max_diff:
                max_diff = diff
        if tolerance > max_diff or passes == max_iterations:
            break
    return labels
