"""Ctrl-C during a long native loop: a subprocess runs the call, receives
SIGINT and must leave it promptly with KeyboardInterrupt, its objects in a
consistent state (every completed change kept, no half-written entry)."""

import textwrap

import pytest

from kbtest import interrupt_child


PRELUDE = """
import sys, time
import numpy as np
B = "kestrovan_beta.algorithms.src."
import importlib
pw = importlib.import_module(B + "algorithm2.binaries.pairweave")
sp = importlib.import_module(B + "algorithm1.binaries.spanprune")

def path_graph(G, n, weight):
    c, w = G(n, 0, 3), G(n, 1, 3)
    for i in range(n - 1):
        c.append(i, i + 1); w.append(i, weight(i))
        c.append(i + 1, i); w.append(i + 1, weight(i))
    return c, w

def consistent(c, w):
    # parallel lists, and every edge stored at both of its ends
    conns = c.to_numpy_all()
    weights = w.to_numpy_all()
    assert [len(a) for a in conns] == [len(a) for a in weights]
    pairs = {}
    for i, row in enumerate(conns):
        for j, x in zip(row.tolist(), weights[i].tolist()):
            pairs.setdefault((min(i, j), max(i, j)), []).append(x)
    assert all(len(v) % 2 == 0 and len(set(v)) == 1 for v in pairs.values()), "half-written edge"
"""

CASES = {
    # every pass evaluates every node; a tolerance of 0 never stops the passes
    "weighted_label_propagation": ("pairweave_spread", """
spread = importlib.import_module(B + "algorithm2.binaries.pairweave_spread")
c, w = path_graph(pw.GraphWrapper, 3000, lambda i: 1.0)
lab = np.full(3000, -1, np.int32)
def run():
    spread.weighted_label_propagation(c, w, lab, 2**62, 0.0)
def check():
    assert (lab == -1).all()
"""),
    # labels alternate along a long path: tens of thousands of cuts, each searching its
    # component again (an unlabelled triangle beside the path keeps the graph off the
    # forest road, where each cut works out only its region again)
    "clusterize": ("spanprune", """
n = 60000
c, w = path_graph(sp.GraphWrapper, n + 3, lambda i: float(i % 97) + 1.0 if i < n - 1 else 1.0)
c.pop(n - 1, 1); c.pop(n, 0); w.pop(n - 1, 1); w.pop(n, 0)
c.append(n, n + 2); w.append(n, 1.0); c.append(n + 2, n); w.append(n + 2, 1.0)
lab = np.where(np.arange(n + 3) % 4 == 0, (np.arange(n + 3) // 4) % 2, -1).astype(np.int8)
lab[n:] = -1
def run():
    sp.clusterize(c, w, lab)
def check():
    consistent(c, w)
"""),
    # a chain of single-node components, joined one node per linking pass
    "connect_unlabeled": ("pairweave_bridge", """
bridge = importlib.import_module(B + "algorithm2.binaries.pairweave_bridge")
n = 60000
knn = np.arange(1, n + 1, dtype=np.int64).reshape(n, 1)
knn[-1, 0] = n - 1
kw = np.ones((n, 1), np.float32)
flags = np.zeros(n, np.uint8); flags[-1] = 1
comps = [([i], 0) for i in range(n - 1)] + [([n - 1], 1)]
c, w = pw.GraphWrapper(n, 0, 2, True), pw.GraphWrapper(n, 1, 2)
def run():
    bridge.connect_unlabeled(knn, kw, comps, flags, c, w)
def check():
    consistent(c, w)
"""),
    # the neighbour query of many points, on worker threads
    "mutual_knn": ("pairweave", """
x = np.random.default_rng(0).normal(size=(400000, 12))
def run():
    pw.mutual_knn(x, 40)
def check():
    pass
"""),
}

CHILD = """
{prelude}
{setup}
print("ready", flush=True)
start = time.perf_counter()
try:
    run()
    print("finished", flush=True)
except KeyboardInterrupt:
    check()
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_stops_a_long_call(name, tmp_path):
    module, setup = CASES[name]
    code = CHILD.format(prelude=PRELUDE, setup=textwrap.dedent(setup))
    out, err, returncode, waited = interrupt_child(code, tmp_path)
    assert out.strip() == "interrupted", (out, err)
    assert returncode == 0 and err == "", err
    assert waited < 10
