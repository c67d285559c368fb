# The project's commands. `make test` and `make demo` set everything up on a
# fresh machine: a virtual environment with Python 3.12, the dependencies, and
# an in-place build of the native modules.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_TREE := build/asan-tree
OLDEST_VENV := build/oldest-venv
# The oldest releases the suite passes with on Python 3.12: pyproject's lower bounds.
OLDEST := numpy==1.26.0 scipy==1.11.2 scikit-learn==1.6.0
N ?= 100000

PYTHON312 := $(shell for p in python3.12 $$HOME/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { echo $$p; break; }; done)

.PHONY: all build test test-oldest demo bench docs sanitize fuzz clean

all: build

# SciPy is pinned here so that the suite always meets one known release; the
# native routes open by their self-checks on any release (`make test-oldest`
# runs the suite on the oldest supported ones).
$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON312)" || { echo "python3.12 not found" >&2; exit 1; }
	test -x $(PY) || $(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2" scipy==1.18.1 scikit-learn pytest hypothesis matplotlib tqdm pandas "dask[array,distributed]" \
		"cmake>=3.21" ninja "scikit-build-core>=0.10"
	touch $@

$(BUILD)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DKB_OUTPUT_ROOT=$(CURDIR) >/dev/null

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD)

test: build
	$(PY) -m pytest -q

# The suite (of the slow tests, only the Ctrl-C ones: each stage stopped in a
# child process, a few minutes in all) in a second environment with the oldest
# releases pyproject allows, on the same build of the modules: they are
# compiled against NumPy 2's headers for NumPy 1.20's API, as a wheel is, so
# one build serves both.
$(OLDEST_VENV)/.ready: Makefile
	@test -n "$(PYTHON312)" || { echo "python3.12 not found" >&2; exit 1; }
	test -x $(OLDEST_VENV)/bin/python || $(PYTHON312) -m venv $(OLDEST_VENV)
	$(OLDEST_VENV)/bin/python -m pip install -q --upgrade pip
	$(OLDEST_VENV)/bin/python -m pip install -q --only-binary=:all: $(OLDEST) pytest hypothesis pandas matplotlib \
		tqdm "dask[array,distributed]"
	touch $@

test-oldest: build $(OLDEST_VENV)/.ready
	$(OLDEST_VENV)/bin/python -c "import numpy, scipy, sklearn; \
		print('oldest releases: NumPy', numpy.__version__, 'SciPy', scipy.__version__, 'scikit-learn', sklearn.__version__)"
	$(OLDEST_VENV)/bin/python -m pytest -q -m "not slow"
	$(OLDEST_VENV)/bin/python -m pytest -q -m slow tests/hardening/test_interrupt.py

demo: build
	$(PY) -m kestrovan_beta demo

bench: build
	$(PY) benchmarks/run.py

# The documentation site, with warnings as errors; every gallery example runs.
# Its tools are the `docs` extra of pyproject.toml, installed when missing.
$(VENV)/.docs-ready: $(VENV)/.ready pyproject.toml
	$(PY) -m pip install -q $$($(PY) -c "import tomllib; print(' '.join(\
		tomllib.load(open('pyproject.toml', 'rb'))['project']['optional-dependencies']['docs']))")
	touch $@

docs: build $(VENV)/.docs-ready
	$(PY) -m sphinx -W --keep-going -b html docs docs/_build/html
	@echo "The site: docs/_build/html/index.html"

fuzz: build
	$(PY) -m pytest -q tests/fuzz --fuzz-calls=$(N)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer: the modules
# are built into a copy of the package and the runtime is preloaded. Any report
# fails the target: the runtime aborts the process that hits it, and reports of
# child processes land in the log files checked at the end (warnings about
# refused allocations are not reports). Allocations past 4 GiB fail
# (MemoryError) instead of being reserved. LeakSanitizer stays off:
# the interpreter does not free everything at exit; tests/hardening measures
# the modules' leaks. Tests marked slow run in `make test` only.
SAN_REPORT = $(abspath $(ASAN_TREE))/sanitizer-report
SAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096:log_path=$(SAN_REPORT) \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORT) \
	PYTHONMALLOC=malloc

sanitize: $(VENV)/.ready
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DKB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKB_OUTPUT_ROOT=$(abspath $(ASAN_TREE)) >/dev/null
	rm -rf $(ASAN_TREE)/kestrovan_beta && mkdir -p $(ASAN_TREE) && cp -r kestrovan_beta $(ASAN_TREE)/
	find $(ASAN_TREE) \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	rm -f $(SAN_REPORT).*
	cd $(ASAN_TREE) && $(SAN_ENV) $(abspath $(PY)) -c "import ctypes, kestrovan_beta as k; \
		ctypes.CDLL(None).__asan_init; assert k.__file__.startswith('$(abspath $(ASAN_TREE))/'), k.__file__"
	cd $(ASAN_TREE) && $(SAN_ENV) $(abspath $(PY)) -m pytest -q -p no:cacheprovider -m "not slow" $(CURDIR)/tests; \
		status=$$?; if grep -l -e 'ERROR: ' -e 'runtime error' $(SAN_REPORT).* 2>/dev/null; then \
		cat $(SAN_REPORT).*; exit 1; fi; exit $$status

clean:
	rm -rf build docs/_build docs/auto_examples docs/generated docs/gen_modules docs/sg_execution_times.rst
