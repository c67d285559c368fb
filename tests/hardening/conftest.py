"""The `slow` marker: tests too heavy for the sanitizer pass (`make sanitize`
runs with -m "not slow"; `make test` runs them)."""


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: heavy test, left out of the sanitizer pass")
