# Two entry points: `make demo` (install, run the main example) and `make test` (install, all tests).
PYTHON3 ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
JOBS ?= $(shell nproc)
CMEEL_PREFIX = $$($(PY) -m cmeel cmake)
CPP_SOURCES = $(shell find cpp -name '*.hpp' -o -name '*.cpp')

.PHONY: demo test install venv gtest postgres cpp-test cpp-test-release cpp-test-sanitize lint py-test

$(PY):
	$(PYTHON3) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q scikit-build-core nanobind cmeel-eigen cmake ninja

venv: $(PY)

install: venv
	# The CPU build of torch that lies on this machine's disk; it must come before the `torch` extra's
	# range, which would otherwise pull a CUDA build.
	$(PIP) install -q "torch==2.13.0"
	$(PIP) install -q --no-build-isolation -C cmake.define.ORVESSA_WERROR=ON -e ".[all,test]"

demo: venv
	# torch first, pinned to the CPU build on this machine's disk, then the extra that needs it.
	$(PIP) install -q "torch==2.13.0"
	$(PIP) install -q --no-build-isolation -e ".[torch]"
	$(PY) examples/train_classifier.py
	$(PY) examples/torch_classifier.py

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
		apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q libgtest-dev; \
	fi

# The shared-study tests start a throwaway PostgreSQL cluster with the server's own initdb and pg_ctl.
postgres:
	@if ! command -v initdb >/dev/null 2>&1 && ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then \
		apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q postgresql; \
	fi

cpp-test-release: gtest venv
	$(VENV)/bin/cmake -S . -B build/cpp-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DORVESSA_BUILD_PYTHON=OFF -DORVESSA_BUILD_TESTS=ON -DORVESSA_WERROR=ON -DCMAKE_PREFIX_PATH="$(CMEEL_PREFIX)"
	$(VENV)/bin/cmake --build build/cpp-release -j $(JOBS)
	$(VENV)/bin/ctest --test-dir build/cpp-release --output-on-failure -j $(JOBS)

cpp-test-sanitize: gtest venv
	$(VENV)/bin/cmake -S . -B build/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVESSA_SANITIZE=ON \
		-DORVESSA_BUILD_PYTHON=OFF -DORVESSA_BUILD_TESTS=ON -DORVESSA_WERROR=ON -DCMAKE_PREFIX_PATH="$(CMEEL_PREFIX)"
	$(VENV)/bin/cmake --build build/cpp-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(VENV)/bin/ctest --test-dir build/cpp-sanitize --output-on-failure -j $(JOBS)

cpp-test: cpp-test-release cpp-test-sanitize

lint: install
	$(VENV)/bin/ruff check src tests benchmarks examples
	$(VENV)/bin/ruff format --check src tests benchmarks examples
	$(VENV)/bin/clang-format --dry-run --Werror $(CPP_SOURCES)

py-test: install postgres
	ORVESSA_FORBID_SKIPS=1 $(PY) -m pytest -q

test: install lint cpp-test py-test
