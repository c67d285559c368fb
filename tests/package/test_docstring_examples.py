"""The Examples sections of the public docstrings, and the self-contained code of the
documentation pages, run and show what they print."""

import doctest
import inspect
import pathlib
import re
import textwrap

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


_DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
_BLOCK = re.compile(r"^\.\. code-block:: python\n\n((?:(?:    .*)?\n)+)", re.M)


@pytest.mark.parametrize("page", ["getting_started.rst", "native.rst"])
def test_documentation_page_code_runs(page):
    # These pages build their own data: their code blocks run in turn, as a reader would run them.
    blocks = _BLOCK.findall((_DOCS / page).read_text())
    assert blocks
    namespace = {}
    for block in blocks:
        exec(compile(textwrap.dedent(block), f"{page} code block", "exec"), namespace)
