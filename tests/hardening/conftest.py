"""The `slow` marker: tests too heavy for the sanitizer pass (`make sanitize`
runs with -m "not slow"; `make test` runs them)."""

import importlib.util
import pathlib

# Test modules elsewhere in the tree import helpers with `from conftest import
# ...`; pytest imports this file under that same module name, so it offers the
# shared conftest's names as well.
_shared = pathlib.Path(__file__).resolve().parent.parent / "conftest.py"
_spec = importlib.util.spec_from_file_location("_kb_shared_conftest_h", _shared)
_mod = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_mod)
globals().update({k: v for k, v in vars(_mod).items() if not k.startswith("__")})


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: heavy test, left out of the sanitizer pass")
