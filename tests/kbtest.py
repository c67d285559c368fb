"""Shared test helpers: module loading, exact-message checks and small seeded
data sets.

Import them with `from kbtest import ...` (several test folders have a
conftest.py of their own, so `conftest` is not a unique module name).
"""

import importlib
import re

import numpy as np
import pytest

BIN = "kestrovan_beta.algorithms.src.{}.binaries.{}"
MODULES = {
    "pairweave": "algorithm2",
    "pairweave_islands": "algorithm2",
    "pairweave_bridge": "algorithm2",
    "pairweave_spread": "algorithm2",
    "spanprune": "algorithm1",
    "densegrow": "algorithm3",
    "postprocess": "algorithm3",
}


def load(name):
    """Import one of the native modules by its short name."""
    return importlib.import_module(BIN.format(MODULES[name], name))


def raises(exc, msg):
    """pytest.raises that wants exactly the message `msg`."""
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def make_blobs(n=300, centers=3, dim=2, seed=0, spread=0.5):
    """Gaussian blobs with well separated centres; returns points and true classes."""
    rng = np.random.default_rng(seed)
    means = rng.uniform(-10, 10, size=(centers, dim))
    y = np.arange(n) % centers
    x = means[y] + rng.normal(scale=spread, size=(n, dim))
    return np.ascontiguousarray(x, dtype=np.float64), y


def make_moons(n=300, seed=0, noise=0.05):
    """Two interleaving half circles; returns points and true classes."""
    rng = np.random.default_rng(seed)
    y = np.arange(n) % 2
    t = rng.uniform(0, np.pi, size=n)
    x = np.where(y[:, None] == 0,
                 np.c_[np.cos(t), np.sin(t)],
                 np.c_[1 - np.cos(t), 0.5 - np.sin(t)])
    x = x + rng.normal(scale=noise, size=x.shape)
    return np.ascontiguousarray(x, dtype=np.float64), y


def partial_labels(y, per_class=3, seed=0):
    """Keep `per_class` labels of each class, -1 elsewhere."""
    rng = np.random.default_rng(seed)
    out = np.full(len(y), -1, dtype=np.int64)
    for c in np.unique(y):
        idx = rng.choice(np.flatnonzero(y == c), size=per_class, replace=False)
        out[idx] = c
    return out
