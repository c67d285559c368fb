"""Benchmark of the spanning tree chain (run on demand).

    python benchmarks/algorithm1.py [n_points]
    python benchmarks/algorithm1.py tree     (SpanningTreeCut's KD-tree route, and clusterize on
                                              200000-node tie-heavy paths)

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




# ---- the KD-tree route of SpanningTreeCut ---------------------------------------------------------

def blobs(n, dim, seed=SEED):
    """Gaussian blobs of CLASSES classes in `dim` dimensions, LABELLED_SHARE of them labelled."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-6, 6, size=(CLASSES, dim))
    y = np.arange(n) % CLASSES
    x = np.ascontiguousarray(centres[y] + rng.normal(size=(n, dim)))
    partial = np.full(n, -1)
    chosen = rng.choice(n, int(round(LABELLED_SHARE * n)), replace=False)
    partial[chosen] = y[chosen]
    return x, y, partial


def fit_in_child(n, dim, route):
    """SpanningTreeCut.fit on blobs in a child process, by `route` ("kd_tree" or "pdist"):
    (seconds of the fit, seconds of the tree alone, peak resident bytes of the process,
    peak growth over data and imports, accuracy on the unlabelled points)."""
    code = f"""
import sys, time
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024
sys.path.insert(0, {ROOT!r}); sys.path.insert(0, {HERE!r})
import numpy as np
import algorithm1 as b
from kestrovan_beta import SpanningTreeCut, _tree_route, _chains
x, y, partial = b.blobs({n}, {dim})
_tree_route.choose_route = lambda *args: {route!r}
before = hwm()
t = time.perf_counter()
_chains.spanning_tree(x, "euclidean", {route!r})
tree = time.perf_counter() - t
t = time.perf_counter()
m = SpanningTreeCut().fit(x, partial)
fit = time.perf_counter() - t
unl = partial == -1
print(fit, tree, hwm(), hwm() - before, float((m.transduction_[unl] == y[unl]).mean()))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    fit, tree, peak, growth, acc = out.stdout.split()
    return float(fit), float(tree), int(peak), int(growth), float(acc)


def tree_route_targets():
    """The KD-tree route at scale: 200000 x 8-D and 1,000,000 x 3-D under 60 s and 2 GiB."""
    gib = 2**30
    print(f"SpanningTreeCut by the KD-tree route, blobs, {CLASSES} classes, {LABELLED_SHARE:.0%} labelled")
    print(f"{'case':<22}{'fit s':>8}{'tree s':>8}{'cut s':>8}{'peak GiB':>10}{'growth GiB':>12}"
          f"{'accuracy':>10}  target")
    for n, dim in ((200_000, 8), (1_000_000, 3)):
        fit, tree, peak, growth, acc = fit_in_child(n, dim, "kd_tree")
        ok = "met" if fit < 60 and peak < 2 * gib else "MISSED"
        print(f"{f'{n} x {dim}-D':<22}{fit:>8.1f}{tree:>8.1f}{fit - tree:>8.1f}{peak / gib:>10.2f}"
              f"{growth / gib:>12.2f}{acc:>10.4f}  < 60 s, < 2 GiB: {ok}")


def tree_route_against_pdist(n=50_000, dim=8):
    """Both routes at n x dim: time and peak memory ratios (target >= 10 x and >= 20 x)."""
    from kestrovan_beta import _tree_route
    gib = 2**30
    fit_k, tree_k, peak_k, growth_k, acc_k = fit_in_child(n, dim, "kd_tree")
    need = _tree_route.pdist_route_bytes(n)
    free = _tree_route.available_memory()
    print(f"SpanningTreeCut at {n} x {dim}-D: KD-tree route against the pdist route")
    print(f"  kd_tree: fit {fit_k:.1f} s (tree {tree_k:.1f} s), peak {peak_k / gib:.2f} GiB, accuracy {acc_k:.4f}")
    if free is not None and free < 1.5 * need:
        print(f"  pdist: not run, it needs about {need / gib:.1f} GiB and {free / gib:.1f} GiB are free")
        return
    fit_p, tree_p, peak_p, growth_p, acc_p = fit_in_child(n, dim, "pdist")
    print(f"  pdist:   fit {fit_p:.1f} s (tree {tree_p:.1f} s), peak {peak_p / gib:.2f} GiB, accuracy {acc_p:.4f}")
    print(f"  time pdist / kd_tree {fit_p / fit_k:.1f} (target >= 10), "
          f"peak memory pdist / kd_tree {peak_p / peak_k:.1f} (target >= 20)")


def tree_route_identity(count=200, largest=20_000, seed=1):
    """The KD-tree route's containers against prim_mst's on `count` random sets of
    continuous data, sizes log-uniform up to `largest`, 1 to 20 dimensions."""
    sp = spanprune()
    rng = np.random.default_rng(seed)
    same = 0
    start = time.perf_counter()
    for _ in range(count):
        n = int(np.exp(rng.uniform(np.log(2), np.log(largest))))
        dim = int(rng.integers(1, 21))
        x = rng.normal(size=(n, dim)) * rng.uniform(0.1, 10.0, size=dim) + rng.uniform(-5, 5, size=dim)
        c, w = sp.prim_mst(x)
        kc, kw = sp._euclidean_mst(x)
        if all(np.array_equal(a, b) for a, b in zip(c.to_numpy_all(), kc.to_numpy_all())) and \
                all(np.array_equal(a, b) for a, b in zip(w.to_numpy_all(), kw.to_numpy_all())):
            same += 1
    print(f"KD-tree route containers identical to prim_mst's on {same} of {count} random sets "
          f"(up to {largest} points, 1 to 20 dimensions; {time.perf_counter() - start:.0f} s)")


def tie_heavy_path(n, share, seed=SEED):
    """The path 0-1-...-(n-1) with integer weights 1 to 10 (ties everywhere) and
    `share` of the nodes labelled with one of CLASSES labels."""
    sp = spanprune()
    rng = np.random.default_rng(seed)
    c, w = sp.GraphWrapper(n, 0, n), sp.GraphWrapper(n, 1, n)
    weights = rng.integers(1, 11, n - 1).astype(float)
    for i in range(n - 1):
        c.append(i, i + 1)
        w.append(i, weights[i])
        c.append(i + 1, i)
        w.append(i + 1, weights[i])
    labels = np.full(n, -1, np.int8)
    chosen = rng.choice(n, int(round(share * n)), replace=False)
    labels[chosen] = rng.integers(0, CLASSES, len(chosen))
    return c, w, labels


def clusterize_at_scale(n=200_000):
    """clusterize on tie-heavy paths of n nodes: its cost should grow about
    linearly with n (one cut per pair of neighbouring labels of different classes)."""
    sp = spanprune()
    print(f"clusterize on {n}-node paths, integer weights 1 to 10, {CLASSES} classes")
    for share in (0.01, 0.10):
        c, w, labels = tie_heavy_path(n, share)
        start = time.perf_counter()
        sp.clusterize(c, w, labels)
        print(f"  {share:.0%} labelled: {time.perf_counter() - start:.2f} s")


def tree_main():
    print(f"load average {os.getloadavg()[0]:.1f} ({os.cpu_count()} cores)")
    clusterize_at_scale()
    tree_route_targets()
    tree_route_against_pdist()
    tree_route_identity()


if __name__ == "__main__":
    if sys.argv[1:2] == ["tree"]:
        tree_main()
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS)
