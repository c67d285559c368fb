"""Plain-Python models of seeded DBSCAN and its post-processing, written from
their definitions. Slow and obvious on purpose: the native functions are
checked against them on generated data."""

import numpy as np
from scipy.spatial import KDTree
from sklearn.metrics import DistanceMetric
from sklearn.neighbors import BallTree


def neighbourhoods(data, eps, metric, p):
    if metric == "minkowski" and p == 2:
        tree = KDTree(data)
        return tree.query_ball_tree(tree, r=eps)
    if metric == "minkowski":
        tree = BallTree(data, metric=metric, p=p)
    else:
        tree = BallTree(data, metric=metric)
    return list(tree.query_radius(data, r=eps))


def expand(min_samples, labels, clusters, visited, seed, cluster_id, lists):
    queue = [seed]
    taken = 0
    while taken < len(queue):
        point = queue[taken]
        taken += 1
        if visited[point] and clusters[point] != -1:
            continue
        visited[point] = 1
        clusters[point] = cluster_id
        neighbours = lists[point]
        if labels[point] >= 0 or len(neighbours) >= min_samples:
            for idx in neighbours:
                idx = int(idx)
                if labels[idx] < 0 or labels[idx] == cluster_id:
                    queue.append(idx)


def seeded_dbscan(data, eps, min_samples, labels, metric, p):
    n = data.shape[0]
    clusters = np.full(n, -1, dtype=np.int32)
    visited = np.zeros(n, dtype=np.int8)
    lists = neighbourhoods(data, eps, metric, p)
    for core in (False, True):
        for i in range(n):
            if not visited[i] and labels[i] >= 0 and (len(lists[i]) >= min_samples) == core:
                expand(min_samples, labels, clusters, visited, i, labels[i], lists)
    cluster_id = -2
    for i in range(n):
        if visited[i]:
            continue
        if len(lists[i]) < min_samples:
            visited[i] = 1
            continue
        expand(min_samples, labels, clusters, visited, i, cluster_id, lists)
        cluster_id -= 1
    return clusters


def _centroids(points, labels):
    out = {}
    for label in np.unique(labels):
        label = int(label)
        if label != -1:
            out[label] = np.mean(np.array(points)[labels == label], axis=0)
    return out


def _nearest(metric, centroids, vector):
    best, closest = np.inf, -1
    for label, centroid in centroids.items():
        if label < -1:
            continue
        dist = float(metric.pairwise([centroid], [vector])[0][0])
        if dist < best:
            best, closest = dist, label
    return closest


def postprocess(points, labels, metric="minkowski", p=2):
    """Changes `labels` in place, like the native function."""
    if metric == "minkowski":
        dm = DistanceMetric.get_metric(metric, p=p)
    else:
        dm = DistanceMetric.get_metric(metric)
    centroids = _centroids(points, labels)
    for label in list(centroids):
        if label < -1:
            labels[labels == label] = _nearest(dm, centroids, centroids[label])
    centroids = _centroids(points, labels)
    for i in range(points.shape[0]):
        if labels[i] == -1:
            labels[i] = _nearest(dm, centroids, points[i])
    return labels
