"""Fixtures of the user's layer: small labelled data and a chain that must not run."""

import numpy as np
import pytest

import kestrovan_beta._chains as chains
from estimator_kit import CHAIN_OF


@pytest.fixture
def three_blobs():
    """90 points in three tight, far apart groups; two labelled points per group, classes 7, 3, 11."""
    rng = np.random.default_rng(1)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    truth = np.repeat([7, 3, 11], 30)
    X = centres[np.repeat([0, 1, 2], 30)] + rng.normal(scale=0.4, size=(90, 2))
    y = np.full(90, -1)
    for g in range(3):
        y[[30 * g, 30 * g + 1]] = truth[30 * g]
    return X, y, truth


@pytest.fixture
def no_chain(monkeypatch):
    """Every chain fails the test if called: checks must refuse input before any native call."""
    def refuse(*args, **kwargs):
        raise AssertionError("a chain ran on input that should have been refused")
    for name in CHAIN_OF.values():
        monkeypatch.setattr(chains, name, refuse, raising=False)
