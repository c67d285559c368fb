"""Import behaviour, function metadata and tracebacks of the seven modules."""

import importlib
import subprocess
import sys
import traceback

import numpy as np
import pytest
import scipy.spatial
import scipy.spatial.distance
import sklearn.metrics
import sklearn.neighbors
import heapq

from kbtest import MODULES, load

IMPORTS = {
    "pairweave": [("distance", scipy.spatial.distance), ("np", np), ("KDTree", scipy.spatial.KDTree),
                  ("time", __import__("time"))],
    "pairweave_islands": [("np", np)],
    "pairweave_bridge": [("np", np)],
    "pairweave_spread": [("np", np)],
    "spanprune": [("distance", scipy.spatial.distance), ("np", np),
                  ("pdist", scipy.spatial.distance.pdist), ("squareform", scipy.spatial.distance.squareform),
                  ("heappop", heapq.heappop), ("heappush", heapq.heappush)],
    "densegrow": [("np", np), ("KDTree", scipy.spatial.KDTree), ("BallTree", sklearn.neighbors.BallTree)],
    "postprocess": [("np", np), ("DistanceMetric", sklearn.metrics.DistanceMetric)],
}

FUNCTIONS = {
    "pairweave": ["mutual_knn", "_find_idx_set", "create_pairwise_distance_matrix", "informative_edges"],
    "pairweave_islands": ["find_connected_components"],
    "pairweave_bridge": ["connect_unlabeled"],
    "pairweave_spread": ["weighted_label_propagation"],
    "spanprune": ["prim_mst", "find_all_paths_with_labels", "explore_graph_recursive",
                  "find_subgraph_with_labels", "make_labels", "clusterize"],
    "densegrow": ["semi_supervised_dbscan", "expand_cluster"],
    "postprocess": ["densegrow_postprocess"],
}


@pytest.mark.parametrize("name", MODULES)
def test_module_level_names_in_import_order(name):
    m = load(name)
    names = [k for k in vars(m) if not k.startswith("__")]
    expected = [k for k, _ in IMPORTS[name]]
    imported = [k for k in names if k in expected]
    assert imported == list(dict.fromkeys(expected))
    for key, obj in IMPORTS[name]:
        assert getattr(m, key) is obj
    assert m.__test__ == {}
    types = [k for k in names if isinstance(getattr(m, k), type) and k not in expected]
    assert types == (["GraphWrapper"] if name in ("pairweave", "spanprune") else [])
    if types:  # types come before the imports, functions after them
        assert names.index("GraphWrapper") < names.index(expected[0])
    present = [f for f in FUNCTIONS[name] if f in names]
    assert present == [k for k in names if k in FUNCTIONS[name]]
    assert all(names.index(f) > names.index(expected[-1]) for f in present)


@pytest.mark.parametrize("name", MODULES)
def test_reimport_gives_the_same_module(name):
    m = load(name)
    path = m.__name__
    del sys.modules[path]
    try:
        assert importlib.import_module(path) is m
    finally:
        sys.modules[path] = m


def public_callables():
    for name in MODULES:
        m = load(name)
        for f in FUNCTIONS[name]:
            if hasattr(m, f):
                yield m, f, getattr(m, f)
        if hasattr(m, "GraphWrapper"):
            for meth in ("append", "contains", "to_numpy", "to_numpy_all", "pop", "pop_max"):
                if hasattr(m.GraphWrapper, meth):
                    yield m, "GraphWrapper." + meth, getattr(m.GraphWrapper, meth)


@pytest.mark.parametrize("module, qualname, func", list(public_callables()),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_function_metadata(module, qualname, func):
    assert func.__name__ == qualname.rsplit(".", 1)[-1]
    assert func.__qualname__ == qualname
    assert func.__module__ == module.__name__
    first = func.__doc__.splitlines()[0]
    assert first.startswith(qualname + "(")
    assert func.__defaults__ is None or isinstance(func.__defaults__, tuple)
    assert isinstance(func.__annotations__, dict)


# Docstrings letter by letter: a str is the whole __doc__, a list its leading
# lines. Then __defaults__ and __annotations__.
DOCS = [
    ("pairweave", "mutual_knn", ["mutual_knn(double[:, ::1] X, int k, int p=2) -> tuple"], (2,), {}),
    ("pairweave", "_find_idx_set",
     ["_find_idx_set(const DTYPE32_t[:, :] distances, ITYPE_t[::1] labels, ndarray connections, "
      "float32_t[::1] weights) -> unordered_set[int]"], None, {}),
    ("pairweave", "create_pairwise_distance_matrix",
     ["create_pairwise_distance_matrix(X, filename, chunk_size=5000)",
      "Create a pairwise distance matrix and store it on disk using a memory-mapped file."], (5000,), {}),
    ("pairweave", "informative_edges",
     ["informative_edges(X, int k, GraphWrapper connections: GraphWrapper, GraphWrapper weights: GraphWrapper)"],
     None, {"connections": "GraphWrapper", "weights": "GraphWrapper"}),
    ("pairweave", "GraphWrapper.contains",
     "GraphWrapper.contains(self, int64_t index, int64_t value)\n"
     "Check if a value exists in the array.\n"
     "Performable only for `int` arrays for O(1) set performance.", None, {}),
    ("pairweave", "GraphWrapper.append", ["GraphWrapper.append(self, ITYPE_t index, value)"], None, {}),
    ("pairweave", "GraphWrapper.to_numpy_all",
     "GraphWrapper.to_numpy_all(self)\nConvert all arrays to a list of NumPy arrays.", None, {}),
    ("pairweave_islands", "find_connected_components", ["find_connected_components(X, connections) -> tuple", ""],
     None, {}),
    ("pairweave_bridge", "connect_unlabeled",
     ["connect_unlabeled(ndarray knn_connections, ndarray knn_weights, list components, "
      "ndarray vertix_component_label, connections, weights) -> tuple", ""], None, {}),
    ("pairweave_spread", "weighted_label_propagation",
     ["weighted_label_propagation(connections, weights, int[::1] initial_labels, size_t max_iterations=100, "
      "double tolerance=1e-4) -> ndarray", ""], (100, 0.0001), {}),
    ("densegrow", "semi_supervised_dbscan",
     "semi_supervised_dbscan(double[:, ::1] data, double eps, int min_samples, int[::1] labels, "
     "str metric, int p)\n\n"
     "    Semi-supervised DBSCAN implementation.\n\n"
     "    Parameters:\n    ----------\n"
     "    data : double[:, ::1]\n        2D NumPy array of shape (n_samples, n_features)\n"
     "    eps : doubel\n        Epsilon neighborhood radius\n"
     "    min_samples : int\n        Minimum number of samples to form a core point\n"
     "    labels : int[::1]\n        1D NumPy array of shape (n_samples,) with labeled data.\n"
     "        labels[i] >= 0 indicates the point is labeled.\n"
     "        labels[i] == -1 indicates the point is unlabeled.\n"
     "    metric : str\n        Metric defining the distance between data points.\n"
     "    p : int\n        Defines which Minkowski p-norm to use. Works only if metric is set to `minkowski`.\n\n"
     "    Returns:\n    ----------\n"
     "    cluster_labels : np.ndarray\n        1D NumPy array of cluster assignments for each point.\n", None, {}),
    ("densegrow", "expand_cluster",
     "expand_cluster(double[:, :] data, int min_samples, int[::1] labels, int[::1] cluster_labels, "
     "char[::1] visited, Py_ssize_t point_idx, int cluster_id, list tree_ball_proximity)", None, {}),
    ("postprocess", "densegrow_postprocess",
     "densegrow_postprocess(double[:, ::1] points, ndarray labels, str metric='minkowski', int p=2)",
     ("minkowski", 2), {}),
]


@pytest.mark.parametrize("module, qualname, doc, defaults, annotations", DOCS, ids=[d[1] for d in DOCS])
def test_docstring_defaults_and_annotations(module, qualname, doc, defaults, annotations):
    f = load(module)
    for part in qualname.split("."):
        f = getattr(f, part)
    if isinstance(doc, str):
        assert f.__doc__ == doc
    else:
        assert f.__doc__.splitlines()[:len(doc)] == doc
    assert f.__defaults__ == defaults
    assert f.__annotations__ == annotations


@pytest.mark.parametrize("name, family", [("pairweave", "algorithm2"), ("spanprune", "algorithm1")])
def test_traceback_names_import_path_and_source(name, family):
    m = load(name)
    g = m.GraphWrapper(1, 0, 1)
    with pytest.raises(IndexError) as info:
        g.append(3, 1)
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name == f"{m.__name__}.GraphWrapper.append"
    assert last.filename == f"kestrovan_beta/algorithms/src/{family}/source/{name}.cpp"
    with pytest.raises(TypeError) as info:
        m.GraphWrapper(1, 0)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{m.__name__}.GraphWrapper.__cinit__"


def test_import_is_silent_and_warning_free():
    code = ("import warnings; warnings.simplefilter('error');"
            + ";".join(f"import kestrovan_beta.algorithms.src.{fam}.binaries.{n}" for n, fam in MODULES.items()))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "" and out.stderr == ""


def test_module_exports_only_its_init_symbol():
    for name in MODULES:
        path = load(name).__file__
        nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
        if nm.returncode != 0:
            pytest.skip("nm not available")
        exported = [line.split()[-1] for line in nm.stdout.splitlines() if " T " in line]
        assert exported == [f"PyInit_{name}"]
