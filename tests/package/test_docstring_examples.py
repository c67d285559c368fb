"""The Examples sections of the public docstrings run and show what they print."""

import doctest
import inspect

import pytest

import kestrovan_beta


def _public_examples():
    finder = doctest.DocTestFinder()
    tests = {}
    for name in kestrovan_beta.__all__:
        obj = getattr(kestrovan_beta, name)
        for test in finder.find(obj, name, module=inspect.getmodule(obj),
                                globs={"kestrovan_beta": kestrovan_beta}):
            if test.examples:
                tests[test.name] = test
    return tests


_EXAMPLES = _public_examples()


def test_every_estimator_shows_an_example():
    for name in ("SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN", "MethodChooser"):
        assert name in _EXAMPLES


@pytest.mark.parametrize("name", sorted(_EXAMPLES))
def test_docstring_example_runs(name):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(_EXAMPLES[name], out=lambda text: pytest.fail(text, pytrace=False))
    assert result.failed == 0
