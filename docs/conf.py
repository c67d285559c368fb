"""Sphinx configuration of the kestrovan_beta documentation.

Built by `make docs` into docs/_build/html with warnings as errors. The API
pages come from the docstrings (numpydoc form); the gallery runs every file
of examples/ and shows what it prints and draws.
"""

import os
import re
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the in-place build of the package

import kestrovan_beta  # noqa: E402

project = "kestrovan_beta"
author = "the kestrovan_beta developers"
copyright = "2026, the kestrovan_beta developers"
release = version = kestrovan_beta.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

templates_path = ["_templates"]
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip",
                    "auto_examples/*.md5", "auto_examples/*.codeobj.json", "sg_execution_times.rst"]
default_role = "py:obj"
add_module_names = False
nitpicky = False

autosummary_generate = True
autodoc_default_options = {"inherited-members": False}
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
# Every public parameter is documented, and nothing documented is not a parameter.
numpydoc_validation_checks = {"PR01", "PR02", "PR10", "RT03"}
numpydoc_validation_exclude = {r"\.algorithms\.src\.", r"\.get_params$", r"\.set_params$",
                               r"\.set_\w+_request$", r"\._"}


html_theme = "pydata_sphinx_theme"
html_title = f"kestrovan_beta {release}"
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    # The page outline beside the text; the gallery's pages give its width to their code.
    "secondary_sidebar_items": {page: ["page-toc"] for page in
                                ("index", "getting_started", "user_guide/*", "api", "generated/*", "native",
                                 "changelog")},
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"index": [], "getting_started": [], "changelog": [], "native": []}
html_show_sourcelink = False

sphinx_gallery_conf = {
    "examples_dirs": ["../examples"],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "reference_url": {"kestrovan_beta": None},
    "doc_module": ("kestrovan_beta",),
    "backreferences_dir": "gen_modules/backreferences",
    "show_memory": False,
    "min_reported_time": 1,
    "run_stale_examples": True,
}

# Examples print no warnings of their own; a warning they raise is shown in their output.
warnings.filterwarnings("ignore", category=UserWarning, message="Matplotlib is currently using agg")


_NATIVE = ".algorithms.src."
_native_lines = {}


# The first line of a native docstring: "name(arguments) -> result", the
# name qualified by the class for methods.
_SIGNATURE = re.compile(r"^(?:\w+\.)*(?P<name>\w+)\((?P<args>.*)\)(?:\s*->\s*(?P<result>.+))?$")


def _native_signature(app, what, name, obj, options, signature, return_annotation):
    """The signature a native function's docstring opens with, as written there
    (argument types included), where inspection finds none."""
    if _NATIVE not in name or not getattr(obj, "__doc__", None):
        return None
    match = _SIGNATURE.match(obj.__doc__.splitlines()[0].strip())
    if match is None or match["name"] != name.rsplit(".", 1)[-1]:
        return None
    args = match["args"]
    if what in ("method", "attribute"):  # the bound instance is not an argument to pass
        args = re.sub(r"^self(,\s*)?", "", args)
    return f"({args})", match["result"]


def _take_native_docstring(app, what, name, obj, options, lines):
    """The native functions' docstrings are plain text: kept aside (without
    the signature line) before numpydoc reads them..."""
    if _NATIVE in name:
        body = list(lines)
        if body and _SIGNATURE.match(body[0].strip()):
            body.pop(0)
        _native_lines[name] = body
        lines[:] = []


def _show_native_docstring(app, what, name, obj, options, lines):
    """... and shown as they are, in a literal block, so no character is read as markup."""
    body = _native_lines.pop(name, None)
    if body is None:
        return
    while body and not body[0].strip():
        body.pop(0)
    lines[:] = [".. code-block:: text", ""] + ["    " + line for line in body] + [""] if body else []


# numpydoc also reads the native docstrings for their signature; their
# "Parameters:" lines are not sections, and it says so.
warnings.filterwarnings("ignore", category=UserWarning, module="numpydoc.docscrape",
                        message=r"(?s).*in the docstring of (semi_supervised_dbscan|::)")


def setup(app):
    app.connect("autodoc-process-signature", _native_signature, priority=600)
    app.connect("autodoc-process-docstring", _take_native_docstring, priority=400)
    app.connect("autodoc-process-docstring", _show_native_docstring, priority=600)
