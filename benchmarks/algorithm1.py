"""Benchmark of the spanning tree chain (run on demand).

    python benchmarks/algorithm1.py [n_points]

prim_mst on Gaussian blobs (8 dimensions, 10 classes) against pdist alone on
the same data and against SciPy's minimum_spanning_tree(squareform(pdist(X)));
clusterize on that tree with 1% of the points labelled; the total tree weight
checked against SciPy's. The floor is the dependency work the chain cannot
skip: pdist. Peak memory is measured in a child process per method (growth of
the peak resident set over the data and the imports), beside the size of the
condensed distance vector.
"""

import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

N_POINTS = 10_000
DIM, CLASSES, LABELLED_SHARE = 8, 10, 0.01
SEED = 0
REPEATS = 5


def make_data(n=N_POINTS):
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-6, 6, size=(CLASSES, DIM))
    y = np.arange(n) % CLASSES
    x = np.ascontiguousarray(centres[y] + rng.normal(size=(n, DIM)))
    partial = np.full(n, -1, dtype=np.int8)
    chosen = rng.choice(n, int(round(LABELLED_SHARE * n)), replace=False)
    partial[chosen] = y[chosen]
    return x, y, partial


def spanprune():
    from kestrovan_beta.algorithms.src.algorithm1.binaries import spanprune as module
    return module


def best_of(fn, repeats=REPEATS, setup=None):
    """Shortest time of `repeats` runs of fn(*setup()) and the last result."""
    best, out = float("inf"), None
    for _ in range(repeats):
        args = setup() if setup else ()
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, out


def scipy_mst(x):
    from scipy.sparse.csgraph import minimum_spanning_tree
    from scipy.spatial.distance import pdist, squareform
    return minimum_spanning_tree(squareform(pdist(x)))


def peak_memory(method, n):
    """Peak resident growth (bytes) of one call of `method`, in a child process."""
    code = f"""
import sys
def hwm():  # peak resident set of this address space (ru_maxrss would include the parent's)
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
sys.path.insert(0, {ROOT!r}); sys.path.insert(0, {HERE!r})
import algorithm1 as b
x, y, partial = b.make_data({n})
m = b.spanprune()
from scipy.spatial.distance import pdist
import scipy.sparse.csgraph
before = hwm()
if {method!r} == "pdist":
    pdist(x)
elif {method!r} == "prim_mst":
    m.prim_mst(x)
else:
    b.scipy_mst(x)
print((hwm() - before) * 1024)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def main(n=N_POINTS):
    from scipy.spatial.distance import pdist

    sp = spanprune()
    x, y, partial = make_data(n)
    # interleaved, so that both see the same load on the machine
    t_pdist = t_prim = float("inf")
    for _ in range(REPEATS):
        t, _ = best_of(lambda: pdist(x), repeats=1)
        t_pdist = min(t_pdist, t)
        t, (conns, weights) = best_of(lambda: sp.prim_mst(x), repeats=1)
        t_prim = min(t_prim, t)
    t_scipy, tree = best_of(lambda: scipy_mst(x), repeats=1)
    t_clu, (_, _, labels) = best_of(lambda c, w: sp.clusterize(c, w, partial), setup=lambda: sp.prim_mst(x))

    ours_weight = sum(float(a.sum(dtype=np.float64)) for a in weights.to_numpy_all()) / 2
    scipy_weight = float(tree.sum())
    weight_ok = abs(ours_weight - scipy_weight) <= 1e-6 * scipy_weight
    unl = partial == -1
    accuracy = float((labels[unl] == y[unl]).mean())
    condensed = n * (n - 1) // 2 * 8

    print(f"prim_mst and clusterize, {n} points, {DIM}-D, {CLASSES} classes, "
          f"{int(round(LABELLED_SHARE * n))} labelled; best of {REPEATS}")
    print(f"{'case':<44}{'time s':>9}{'ratio':>9}")
    rows = [
        ("pdist alone (floor)", t_pdist, 1.0),
        ("prim_mst / pdist (target <= 1.5)", t_prim, t_prim / t_pdist),
        ("scipy mst(squareform(pdist)) / prim_mst", t_scipy, t_scipy / t_prim),
        ("clusterize / prim_mst (target <= 0.5)", t_clu, t_clu / t_prim),
        ("chain (prim_mst + clusterize) / floor", t_prim + t_clu, (t_prim + t_clu) / t_pdist),
    ]
    for name, t, r in rows:
        print(f"{name:<44}{t:>9.3f}{r:>9.2f}")
    print(f"tree weight: ours {ours_weight:.6f}, scipy {scipy_weight:.6f}, "
          f"{'equal' if weight_ok else 'DIFFERENT'} (float32 storage tolerance)")
    print(f"accuracy on unlabelled points: {accuracy:.4f}")
    mib = 1 << 20
    print(f"peak memory growth, MiB (condensed distance vector {condensed / mib:.1f}):")
    for method in ("pdist", "prim_mst", "scipy"):
        print(f"  {method:<10}{peak_memory(method, n) / mib:>10.1f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS)
