"""Benchmark of the neighbour stages on a local Dask cluster (run on demand).

    python benchmarks/distributed.py [n_points [workers ...]]
    python benchmarks/distributed.py --client-memory n_points

The two neighbour stages that a fit on a dask.array sends to the cluster, on
8-D Gaussian blobs with 10% uniform noise generated on the workers (the
points never start on the client):

- radius: every point's neighbourhood within eps (SeededDBSCAN's stage; EPS at
  10^6 points, scaled by (10^6 / n)^(1/8) so that a point keeps about 30
  neighbours at any n),
- knn: every point's K + 1 nearest points (MutualKNNSpreading's stage, K = 10),

on LocalClusters of 1, 2 and 4 worker processes (one thread each) and on one
machine (SciPy's query_ball_tree and query(workers=-1) over the gathered
points, as the chains run them). For each it prints the wall time, the bytes
moved (client <- workers: the point set once and the result arrays; between
workers: the replicated point set), the processor seconds of all workers and
the client (the wall time of a shared machine depends on its other jobs) and
the resident memory that each worker kept for the stage (its copy of the
points and its tree). The last table turns the measured bytes per point into
the memory of each stage at 10^7 and 10^8 points. The workers import what the
queries need before the clock starts. The cluster's results are compared
with the one-machine ones.
"""

import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# This file's own directory must not hide the `distributed` package.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
sys.path.append(HERE)  # after the installed packages

import _common  # noqa: E402

N_POINTS = 1_000_000
WORKERS = (1, 2, 4)
DIM, CLASSES, NOISE_SHARE = 8, 10, 0.10
EPS, K = 1.0, 10
CHUNK = 125_000
SEED = 0


def make_block(block_id, rows):
    """Rows of block `block_id`: blob points and uniform noise, seeded by the block."""
    rng = np.random.default_rng([SEED, block_id])
    centres = np.random.default_rng(SEED).uniform(-10, 10, size=(CLASSES, DIM))
    noise = rng.random(rows) < NOISE_SHARE
    x = centres[rng.integers(0, CLASSES, size=rows)] + rng.normal(size=(rows, DIM))
    x[noise] = rng.uniform(-12, 12, size=(int(noise.sum()), DIM))
    return x


def dask_points(n):
    import dask.array as da
    chunks = [CHUNK] * (n // CHUNK) + ([n % CHUNK] if n % CHUNK else [])

    def block(block_info=None):
        loc = block_info[None]
        return make_block(loc["chunk-location"][0], loc["chunk-shape"][0])
    return da.map_blocks(block, chunks=(tuple(chunks), (DIM,)), dtype=np.float64)


def warm_up():
    """Imports a worker needs for the queries, done before timing (a long-lived cluster has them)."""
    import scipy.spatial  # noqa: F401

    import kestrovan_beta._distributed  # noqa: F401


def worker_rss():
    import psutil
    return psutil.Process().memory_info().rss


def worker_cpu():
    import psutil
    times = psutil.Process().cpu_times()
    return times.user + times.system


def cluster_cpu(client):
    return sum(client.run(worker_cpu).values())


def own_cpu():
    times = os.times()
    return times.user + times.system


def radius_for(n):
    return EPS * (N_POINTS / n) ** (1.0 / DIM)


def cluster_run(n, workers):
    import distributed
    from kestrovan_beta._distributed import Session

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=0) as cluster, \
            distributed.Client(cluster) as client:
        X = dask_points(n)
        client.run(warm_up)
        base = client.run(worker_rss)
        t0 = time.perf_counter()
        with Session.open(client, X) as session:
            t_ship = time.perf_counter() - t0
            shipped = session.bytes_to_client
            t0, c0 = time.perf_counter(), cluster_cpu(client) + own_cpu()
            offsets, indices = session.radius(radius_for(n))
            t_radius, c_radius = time.perf_counter() - t0, cluster_cpu(client) + own_cpu() - c0
            radius_bytes = session.bytes_to_client - shipped
            rss_radius = max(v - base[w] for w, v in client.run(worker_rss).items())
            t0, c0 = time.perf_counter(), cluster_cpu(client) + own_cpu()
            dist, idx = session.knn(K + 1)
            t_knn, c_knn = time.perf_counter() - t0, cluster_cpu(client) + own_cpu() - c0
            knn_bytes = session.bytes_to_client - shipped - radius_bytes
            between = session.bytes_between_workers
            points = session.points
    return {"ship": t_ship, "radius": t_radius, "knn": t_knn, "radius_cpu": c_radius, "knn_cpu": c_knn,
            "shipped": shipped, "between": between, "radius_bytes": radius_bytes, "knn_bytes": knn_bytes,
            "rss": rss_radius,
            "offsets": offsets, "indices": indices, "dist": dist, "idx": idx, "points": points}


def one_machine(points):
    from scipy.spatial import KDTree
    t0, c0 = time.perf_counter(), own_cpu()
    tree = KDTree(points)
    lists = tree.query_ball_tree(tree, r=radius_for(points.shape[0]))
    t_radius, c_radius = time.perf_counter() - t0, own_cpu() - c0
    t0, c0 = time.perf_counter(), own_cpu()
    dist, idx = KDTree(points).query(points, k=K + 1, workers=-1)
    t_knn, c_knn = time.perf_counter() - t0, own_cpu() - c0
    return (t_radius, c_radius), (t_knn, c_knn), lists, dist, idx


def same_results(run, lists, dist, idx):
    offsets, indices = run["offsets"], run["indices"]
    sizes_equal = np.array_equal(np.diff(offsets), np.fromiter(map(len, lists), np.int64, len(lists)))
    rng = np.random.default_rng(1)
    sample = rng.choice(len(lists), min(2000, len(lists)), replace=False)
    sets_equal = all(sorted(lists[i]) == list(indices[offsets[i]:offsets[i + 1]]) for i in sample)
    return sizes_equal and sets_equal and np.array_equal(run["dist"], dist) and np.array_equal(run["idx"], idx)


def mib(b):
    return b / 2**20


def client_memory(n, labelled_share=0.002):
    """Peak resident growth of the client, per point, for each fit on a dask.array (2 worker processes)."""
    import distributed

    from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN

    rng = np.random.default_rng(SEED)
    y = np.full(n, -1)
    chosen = rng.choice(n, max(2, int(labelled_share * n)), replace=False)
    y[chosen] = rng.integers(0, CLASSES, size=chosen.shape[0])
    print(f"client memory, {n} points, {chosen.shape[0]} labelled; peak resident growth of the client process")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  memory_limit=0) as cluster, distributed.Client(cluster):
        X = dask_points(n)
        for estimator in (SeededDBSCAN(eps=radius_for(n), min_samples=10),
                          MutualKNNSpreading(n_neighbors=K, random_state=0)):
            _common.reset_peak()
            before = _common.status_mib("VmRSS")
            t0 = time.perf_counter()
            estimator.fit(X, y)
            grown = (_common.status_mib("VmHWM") - before) * 2**20
            print(f"  {type(estimator).__name__:20} {time.perf_counter() - t0:8.1f} s  {grown / 2**20:9.1f} MiB  "
                  f"{grown / n:7.1f} B/pt  ({grown * 1e7 / n / 2**30:.1f} GiB at 10^7, "
                  f"{grown * 1e8 / n / 2**30:.1f} GiB at 10^8)", flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--client-memory":
        return client_memory(int(sys.argv[2]))
    n = int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS
    counts = tuple(int(a) for a in sys.argv[2:]) or WORKERS
    print(f"{n} points, {DIM}-D blobs with {NOISE_SHARE:.0%} noise, generated on the workers in chunks of "
          f"{CHUNK}; radius eps = {radius_for(n):.3f}, k = {K} (+1); load average {os.getloadavg()[0]:.1f}, "
          f"{os.cpu_count()} cores")
    runs = {}
    for w in counts:
        runs[w] = cluster_run(n, w)
        print(f"  {w} worker(s) done", flush=True)
    points = runs[counts[0]]["points"]
    (t_radius, c_radius), (t_knn, c_knn), lists, dist, idx = one_machine(points)
    pairs = runs[counts[0]]["indices"].shape[0]
    print(f"neighbours per point within eps: {pairs / n:.1f}; processor seconds: all workers and the client")
    print()
    print("| where          | ship s | radius s (cpu) | knn s (cpu)   | -> client MiB | between workers MiB "
          "| worker RSS kept MiB | equal |")
    print("|----------------|--------|----------------|---------------|---------------|---------------------"
          "|---------------------|-------|")
    for w, r in runs.items():
        moved = r["shipped"] + r["radius_bytes"] + r["knn_bytes"]
        print(f"| {w} worker(s)    | {r['ship']:6.2f} | {r['radius']:6.2f} ({r['radius_cpu']:5.1f}) "
              f"| {r['knn']:6.2f} ({r['knn_cpu']:5.1f}) | {mib(moved):13.1f} | {mib(r['between']):19.1f} "
              f"| {mib(r['rss']):19.1f} | {same_results(r, lists, dist, idx)!s:5} |")
    print(f"| one machine    |        | {t_radius:6.2f} ({c_radius:5.1f}) | {t_knn:6.2f} ({c_knn:5.1f}) "
          f"|               |                     |                     |       |")
    print("radius / one machine, wall (cpu): " + ", ".join(
        f"{w} worker(s) {r['radius'] / t_radius:.2f} ({r['radius_cpu'] / c_radius:.2f})" for w, r in runs.items()))
    print("knn / one machine, wall (cpu):    " + ", ".join(
        f"{w} worker(s) {r['knn'] / t_knn:.2f} ({r['knn_cpu'] / c_knn:.2f})" for w, r in runs.items()))

    r = runs[counts[0]]
    per_point = {
        "points (float64)": r["points"].nbytes / n,
        "radius result (offsets + int32 indices)": r["radius_bytes"] / n,
        "knn result (float64 + int32, k + 1)": r["knn_bytes"] / n,
        "worker: points + tree (RSS kept)": r["rss"] / n,
    }
    print()
    print("| bytes per point, measured               |   B/pt |  10^7 GiB |  10^8 GiB |")
    print("|-----------------------------------------|--------|-----------|-----------|")
    for name, b in per_point.items():
        print(f"| {name:39} | {b:6.1f} | {b * 1e7 / 2**30:9.2f} | {b * 1e8 / 2**30:9.2f} |")


if __name__ == "__main__":
    main()
