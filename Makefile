# The project's commands. `make test` and `make demo` set everything up on a
# fresh machine: a virtual environment with Python 3.12, the dependencies, and
# an in-place build of the native modules.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_TREE := build/asan-tree
N ?= 100000

PYTHON312 := $(shell for p in python3.12 $$HOME/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { echo $$p; break; }; done)

.PHONY: all build test demo bench sanitize fuzz clean

all: build

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON312)" || { echo "python3.12 not found" >&2; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2" scipy scikit-learn pytest hypothesis matplotlib tqdm \
		"cmake>=3.21" ninja "scikit-build-core>=0.10"
	touch $@

$(BUILD)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DKB_OUTPUT_ROOT=$(CURDIR) >/dev/null

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD)

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) -m kestrovan_beta demo

bench: build
	$(PY) benchmarks/run.py

fuzz: build
	$(PY) -m pytest -q tests/fuzz --fuzz-calls=$(N)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer: the modules
# are built into a copy of the package, and the runtime is preloaded.
sanitize: $(VENV)/.ready
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DKB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKB_OUTPUT_ROOT=$(abspath $(ASAN_TREE)) >/dev/null
	rm -rf $(ASAN_TREE)/kestrovan_beta && mkdir -p $(ASAN_TREE) && cp -r kestrovan_beta $(ASAN_TREE)/
	find $(ASAN_TREE) \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	cd $(ASAN_TREE) && LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONMALLOC=malloc $(abspath $(PY)) -m pytest -q -p no:cacheprovider $(CURDIR)/tests

clean:
	rm -rf build
