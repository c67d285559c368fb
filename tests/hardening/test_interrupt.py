"""Ctrl-C during a long native loop: a subprocess runs the call, receives
SIGINT and must leave it promptly with KeyboardInterrupt, its objects in a
consistent state (every completed change kept, no half-written entry)."""

import textwrap

import pytest

from kbtest import interrupt_child, interrupt_stage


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


# Ctrl-C during one stage of a fit: the fit raises KeyboardInterrupt within two
# seconds, no thread is left behind, the next fit gives what it gave before,
# and the interpreter exits cleanly. The child prints "ready" as the stage
# begins (a progress report, or the first call of the function that does it).
FIT_CHILD = """
import threading, time
import numpy as np
from sklearn.base import clone
from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut
from kestrovan_beta import _chooser, _neighbours, _progress
from kestrovan_beta.algorithms.src.algorithm3.binaries import densegrow

n, d = {n}, {d}
rng = np.random.default_rng(0)
X = rng.normal(size=(n, d))
X[: n // 2, 0] += 6
y = np.full(n, -1)
y[:40:2] = 0
y[n // 2:n // 2 + 40:2] = 1
small = np.r_[0:150, n // 2:n // 2 + 150]
model = {model}
before = clone(model).fit(X[small], y[small]).transduction_

def when_called(owner, name):
    real = getattr(owner, name)
    def first(*args, **kwargs):
        setattr(owner, name, real)
        print("ready", flush=True)
        return real(*args, **kwargs)
    setattr(owner, name, first)

def when_reported(stage, done):
    def listener(s, k, total):
        if (s, k) == (stage, done):
            print("ready", flush=True)
    return listener

listener = {trigger}
try:
    with _progress.listening(listener):
        model.fit(X, y)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
assert threading.active_count() == 1, threading.enumerate()
assert np.array_equal(clone(model).fit(X[small], y[small]).transduction_, before)
print("usable", flush=True)
"""

STAGES = {
    "spanning tree": ("SpanningTreeCut()", 400000, 2, 'when_reported("spanning tree cut", 0)'),
    "mutual neighbours": ("MutualKNNSpreading(n_neighbors=10, random_state=0)", 300000, 2, 'when_reported("mutual kNN spreading", 0)'),
    "informative edges": ("MutualKNNSpreading(n_neighbors=10, random_state=0)", 300000, 2,
                          'when_reported("mutual kNN spreading", 1)'),
    "spreading": ("MutualKNNSpreading(n_neighbors=10, random_state=0)", 600000, 2, 'when_reported("mutual kNN spreading", 4)'),
    "seeded DBSCAN": ("SeededDBSCAN(eps=0.05)", 400000, 2, 'when_reported("seeded DBSCAN", 0)'),
    "eps=auto candidate radii": ("SeededDBSCAN()", 200000, 4, 'when_called(_neighbours, "core_nearest")'),
    "eps=auto geometry": ("SeededDBSCAN()", 300000, 2, 'when_called(densegrow, "_core_geometry")'),
    "eps=auto held-out rounds": ("SeededDBSCAN()", 200000, 2, 'when_reported("choosing eps", 0)'),
    "chooser radii": ("MethodChooser(random_state=0)", 200000, 4, 'when_called(_chooser, "_radii")'),
    "chooser candidates": ("MethodChooser(random_state=0)", 100000, 2, 'when_reported("choosing a method", 0)'),
}


@pytest.mark.slow
@pytest.mark.parametrize("stage", list(STAGES))
def test_ctrl_c_during_a_fit_stage(stage, tmp_path):
    model, n, d, trigger = STAGES[stage]
    code = FIT_CHILD.format(model=model, n=n, d=d, trigger=trigger)
    out, err, returncode, waited = interrupt_stage(code, tmp_path)
    assert out is not None, err
    assert waited < 2
    assert out.strip() == "usable" and err == "" and returncode == 0, (out, err)
    assert list(tmp_path.iterdir()) == []


CLI_CHILD = """
import sys, time
import numpy as np
from kestrovan_beta import _neighbours
from kestrovan_beta.__main__ import main

rng = np.random.default_rng(0)
np.save("points.npy", rng.normal(size=(200000, 4)))
labels = np.full(200000, -1)
labels[:40] = np.arange(40) % 2
np.save("labels.npy", labels)
real = _neighbours.core_nearest
def first(*args, **kwargs):
    _neighbours.core_nearest = real
    print("ready", flush=True)
    return real(*args, **kwargs)
_neighbours.core_nearest = first
status = main(["run", "points.npy", "--labels", "labels.npy", "-a", "dbscan", "-o", "out.npy"])
if status == 130:
    print("interrupted", time.monotonic(), flush=True)
sys.exit(status)
"""


@pytest.mark.slow
def test_ctrl_c_on_the_command_line(tmp_path):
    # the eps="auto" stage that used to end in a segmentation fault
    out, err, returncode, waited = interrupt_stage(CLI_CHILD, tmp_path)
    assert out is not None, err
    assert waited < 2
    assert (out, err, returncode) == ("", "kestrovan_beta: error: interrupted\n", 130)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["labels.npy", "points.npy"]
