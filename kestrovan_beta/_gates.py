"""Which native routes stand in for a dependency's call in this process, and
which route each stage of the last call took.

A native route that reproduces a dependency's result (the Euclidean
distances of pdist and cdist, the tree query's nearest neighbours and radius
neighbourhoods) opens only when its self-check agrees with the dependency
itself, bit for bit, on points crafted so that any other order of summation
or a fused multiply-add gives another answer. No version string is read. Each
module runs its checks once per process, on first use, and keeps the verdict;
where a check disagrees or fails, the dependency's own call serves.

Each module also notes, per thread, the route its stages took last
("native", "scipy" or "sklearn"): `forget()` before a fit and `taken()` after
it tell what the fit's calls did.
"""

import importlib

__all__ = ["MODULES", "verdicts", "is_open", "forget", "taken"]

#: The native modules with gated routes, by family.
MODULES = {"spanprune": "algorithm1", "pairweave": "algorithm2", "densegrow": "algorithm3"}


def _module(name):
    return importlib.import_module(f"kestrovan_beta.algorithms.src.{MODULES[name]}.binaries.{name}")


def verdicts():
    """{module: {route: open}} for every gated native route (running the checks not yet run)."""
    return {name: dict(_module(name)._gates()) for name in MODULES}


def is_open(module, route):
    """Whether `module`'s native route `route` (e.g. "densegrow", "neighbours") is open in this process."""
    return bool(_module(module)._gates()[route])


def forget():
    """Drop the routes noted on this thread so far."""
    for name in MODULES:
        _module(name)._routes()


def taken():
    """{module: {stage: route}} of the calls made on this thread since `forget()`
    (stages that made no call are left out)."""
    return {name: dict(_module(name)._routes()) for name in MODULES}
