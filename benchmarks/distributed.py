"""Benchmark of fits on a dask.array on a local Dask cluster (run on demand).

    python benchmarks/distributed.py [n_points [workers]]
    python benchmarks/distributed.py --partitioned [n_points [workers]]

SeededDBSCAN (eps given) and MutualKNNSpreading on 8-D Gaussian blobs with
10% uniform noise, 1% labelled, generated on the workers (the points never
start on the client), fitted on a LocalCluster of worker processes (one
thread each; 2 by default) and on one machine (the same points, gathered, in
this process on every core). A cluster fit sends the whole-set neighbour
queries to the workers as tasks (the radius neighbourhoods; the k + 1
nearest) and runs the label-dependent stages on the client.

For each fit it prints the wall time and the processor seconds of all
workers and the client (the scheduler runs in the client's process), the
cluster's over the one machine's, whether the labels are equal, and the
bytes the fit moved per point (client -> workers: the chain's points to each
worker; workers -> client: the result arrays). The target: processor time of
the cluster fit at most 1.5 x the one-machine fit's, labels equal. The
workers import what the fits need before the clock starts.

--partitioned: SeededDBSCAN on partitioned points (4 worker processes by
default, each with a memory limit below the size of the whole point set).
The cluster fit runs first, so that the client's peak resident memory is its
own (the scheduler runs in it too); then the points are gathered and fitted
on one machine. It prints the client's peak memory growth in bytes per
point, each worker's peak resident memory against its share of the points
(the points of its cells and their halos), the bytes per point moved between
workers, from the client and to the client, and the processor-time ratio.
Targets: client growth under 20 bytes a point, no worker above 1.5 x its
share plus halo, processor time at most 1.5 x one machine's, labels equal.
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


N_POINTS = 1_000_000
WORKERS = 2
DIM, CLASSES, NOISE_SHARE, LABELLED_SHARE = 8, 10, 0.10, 0.01
EPS, MIN_SAMPLES, K = 1.0, 10, 10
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


def labels_for(n):
    rng = np.random.default_rng(SEED)
    y = np.full(n, -1)
    chosen = rng.choice(n, max(2, int(LABELLED_SHARE * n)), replace=False)
    y[chosen] = rng.integers(0, CLASSES, size=chosen.shape[0])
    return y


def warm_up():
    """Imports a worker needs for the tasks, done before timing (a long-lived cluster has them)."""
    import scipy.spatial  # noqa: F401

    import kestrovan_beta._distributed  # noqa: F401
    from kestrovan_beta._chains import _module
    _module("algorithm3", "densegrow")._gates()


def worker_cpu():
    import psutil
    times = psutil.Process().cpu_times()
    return times.user + times.system


def own_cpu():
    times = os.times()
    return times.user + times.system


def radius_for(n):
    """EPS at 10^6 points, scaled so that a point keeps about the same number of neighbours at any n."""
    return EPS * (N_POINTS / n) ** (1.0 / DIM)


def estimators(n):
    from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN
    return [SeededDBSCAN(eps=radius_for(n), min_samples=MIN_SAMPLES, random_state=0),
            MutualKNNSpreading(n_neighbors=K, random_state=0)]


def counted(source_type):
    """Collects the ClusterSource of each fit (for the bytes it moved)."""
    made = []
    init = source_type.__init__

    def recording(self, *args, **kwargs):
        init(self, *args, **kwargs)
        made.append(self)
    source_type.__init__ = recording
    return made


def main():
    import warnings

    import distributed

    from kestrovan_beta import UnreachedPointsWarning
    from kestrovan_beta._distributed import ClusterSource

    warnings.simplefilter("ignore", UnreachedPointsWarning)
    n = int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else WORKERS
    y = labels_for(n)
    print(f"{n} points, {DIM}-D blobs with {NOISE_SHARE:.0%} noise, {LABELLED_SHARE:.0%} labelled; "
          f"{workers} worker processes, one thread each; {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f}")
    sources = counted(ClusterSource)
    rows = []
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=0) as cluster, \
            distributed.Client(cluster) as client:
        X = dask_points(n)
        client.run(warm_up)
        points = client.compute(X).result()
        for estimator in estimators(n):
            name = type(estimator).__name__
            t0, c0 = time.perf_counter(), own_cpu()
            local = estimator.fit(points, y).transduction_.copy()
            t_local, c_local = time.perf_counter() - t0, own_cpu() - c0
            before = sum(client.run(worker_cpu).values())
            t0, c0 = time.perf_counter(), own_cpu()
            fitted = estimator.fit(X, y)
            t_cluster = time.perf_counter() - t0
            c_cluster = own_cpu() - c0 + sum(client.run(worker_cpu).values()) - before
            source = sources[-1]
            rows.append((name, t_local, c_local, t_cluster, c_cluster, np.array_equal(local, fitted.transduction_),
                         source.bytes_to_workers / n, source.bytes_to_client / n))
            print(f"  {name} done (routes_ {fitted.routes_})", flush=True)
    print()
    print("| fit                | one machine s (cpu) | cluster s (cpu) | cpu ratio | equal "
          "| B/pt to client (points) | B/pt to workers | B/pt results |")
    print("|--------------------|---------------------|-----------------|-----------|-------"
          "|-------------------------|-----------------|--------------|")
    for name, t_local, c_local, t_cluster, c_cluster, equal, to_workers, results in rows:
        print(f"| {name:18} | {t_local:7.1f} ({c_local:7.1f}) | {t_cluster:6.1f} ({c_cluster:6.1f}) "
              f"| {c_cluster / c_local:9.2f} | {equal!s:5} | {DIM * 8:23d} | {to_workers:15.1f} | {results:12.1f} |")
    print("target: cpu ratio <= 1.5, labels equal")


def peak_rss():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def rss():
    import psutil
    return psutil.Process().memory_info().rss


def sent_bytes(dask_worker):
    return dask_worker.transfer_outgoing_bytes_total


def cells_held(dask_worker):
    """(own points, halo points) of the cells whose states this worker holds."""
    own = halo = 0
    for value in list(dask_worker.data.values()):
        if isinstance(value, dict) and "halo_size" in value and "labels" in value:
            own += value["points"].shape[0]
            halo += value["halo_size"]
    return own, halo


def partitioned_main(n, workers):
    import warnings

    import dask
    import distributed

    import kestrovan_beta._partition as part
    from kestrovan_beta import SeededDBSCAN

    warnings.simplefilter("ignore")
    y = labels_for(n)
    size = n * DIM * 8
    limit = int(0.6 * size) + 2**30  # below the whole point set's size beyond the worker's own ~1 GiB
    limit = min(limit, int(0.9 * size)) if size > 2**31 else limit
    print(f"{n} points ({size / 2**20:.0f} MiB), {DIM}-D blobs with {NOISE_SHARE:.0%} noise, {LABELLED_SHARE:.0%} "
          f"labelled; {workers} worker processes, one thread each, memory limit {limit / 2**20:.0f} MiB each; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}", flush=True)
    estimator = SeededDBSCAN(eps=radius_for(n), min_samples=MIN_SAMPLES, random_state=0)
    peaks = {}
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=limit) as cluster, \
            distributed.Client(cluster) as client:
        X = dask_points(n)
        client.run(warm_up)
        worker_before = client.run(rss)
        client_before = rss()
        before = sum(client.run(worker_cpu).values())
        t0, c0 = time.perf_counter(), own_cpu()
        # Cells states are kept for the peek below, then the fitted estimator holds them for predict.
        with dask.config.set({"kestrovan_beta.partition-bytes": 0}):
            fitted = estimator.fit(X, y)
        t_cluster = time.perf_counter() - t0
        c_cluster = own_cpu() - c0 + sum(client.run(worker_cpu).values()) - before
        client_growth = peak_rss() - client_before
        worker_peak = client.run(peak_rss)
        held = client.run(cells_held)
        between = sum(client.run(sent_bytes).values())
        labels = fitted.transduction_.copy()
        traffic = dict(part.LAST_TRAFFIC)
        del fitted
        points = client.compute(X).result()
    t0, c0 = time.perf_counter(), own_cpu()
    local = SeededDBSCAN(eps=radius_for(n), min_samples=MIN_SAMPLES, random_state=0).fit(points, y).transduction_
    t_local, c_local = time.perf_counter() - t0, own_cpu() - c0
    print()
    print(f"client peak growth: {client_growth / 2**20:.0f} MiB = {client_growth / n:.1f} B/pt (target < 20)")
    print("| worker | own pts | halo pts | share+halo MiB | peak RSS MiB | before fit MiB | growth / (share+halo) |")
    print("|--------|---------|----------|----------------|--------------|----------------|-----------------------|")
    for i, (addr, peak) in enumerate(sorted(worker_peak.items())):
        own, halo = held[addr]
        share = (own + halo) * DIM * 8 / 2**20
        growth = (peak - worker_before[addr]) / 2**20
        print(f"| {i:6d} | {own:7d} | {halo:8d} | {share:14.0f} | {peak / 2**20:12.0f} | "
              f"{worker_before[addr] / 2**20:14.0f} | {growth / share if share else float('nan'):21.2f} |")
    print(f"bytes per point: between workers {between / n:.1f}, client -> workers {traffic['to_workers'] / n:.1f}, "
          f"workers -> client {traffic['to_client'] / n:.1f} ({traffic['cells']} cells)")
    print(f"| fit          | one machine s (cpu) | cluster s (cpu) | cpu ratio | equal |")
    print(f"| SeededDBSCAN | {t_local:7.1f} ({c_local:7.1f}) | {t_cluster:6.1f} ({c_cluster:6.1f}) "
          f"| {c_cluster / c_local:9.2f} | {np.array_equal(local, labels)!s:5} |")
    print("targets: client < 20 B/pt, worker peak growth <= 1.5 x (share + halo), cpu ratio <= 1.5, labels equal")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--partitioned":
        args = sys.argv[2:]
        partitioned_main(int(args[0]) if args else N_POINTS, int(args[1]) if len(args) > 1 else 4)
    else:
        main()
