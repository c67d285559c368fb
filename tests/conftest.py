"""Shared fixtures: the module handles and small seeded data sets (see kbtest)."""

import pytest

from kbtest import MODULES, load, make_blobs, make_moons, partial_labels  # noqa: F401


@pytest.fixture(scope="session")
def pairweave():
    return load("pairweave")


@pytest.fixture(scope="session")
def spanprune():
    return load("spanprune")


@pytest.fixture
def blobs():
    return make_blobs()


@pytest.fixture
def moons():
    return make_moons()
