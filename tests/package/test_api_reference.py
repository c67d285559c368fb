"""Every public name has an entry in the API reference, and every fitted attribute is documented."""

import inspect
import pathlib
import re
import warnings

import numpy as np
import pytest

import kestrovan_beta
from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

_DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def _documented_attributes(cls):
    """The names of the Attributes section of a numpydoc class docstring."""
    doc = inspect.cleandoc(cls.__doc__)
    section = re.search(r"^Attributes\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", doc, re.M | re.S)
    assert section, f"{cls.__name__} has no Attributes section"
    entries = re.findall(r"^(\w+(?:, \w+)*)(?: :|$)", section.group(1), re.M)
    return {name for entry in entries for name in entry.split(", ")}


def test_every_public_name_has_an_api_entry():
    listed = set(re.findall(r"^   (\w+)$", (_DOCS / "api.rst").read_text(), re.M))
    listed |= set(re.findall(r"^\.\. autoclass:: kestrovan_beta\.(\w+)$", (_DOCS / "native.rst").read_text(), re.M))
    assert set(kestrovan_beta.__all__) - listed == set()


@pytest.mark.parametrize("estimator", [SpanningTreeCut(random_state=0), MutualKNNSpreading(random_state=0),
                                       SeededDBSCAN(random_state=0), MethodChooser(random_state=0)],
                         ids=lambda e: type(e).__name__)
def test_every_fitted_attribute_is_documented(estimator):
    rng = np.random.default_rng(0)
    X = np.r_[rng.normal(size=(40, 2)), rng.normal(size=(40, 2)) + 6]
    y = np.full(80, -1)
    y[[0, 1, 2, 40, 41, 42]] = [0, 0, 0, 1, 1, 1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        estimator.fit(X, y)
    fitted = {name for name in vars(estimator) if name.endswith("_") and not name.startswith("_")}
    documented = _documented_attributes(type(estimator))
    assert fitted - documented == set()
