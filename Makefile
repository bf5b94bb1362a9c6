# One-command entry points.  Every target installs what it needs first.
#
#   make melt    set up Python 3 and run the default polymer melt
#                (MELT_OUT=folder, MELT_OPTIONS="--overwrite --steps 50000" ...)
#   make test    set up everything and run every test (C++, Python 3, Python 2.7)

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
VENV3  := build/venv3
VENV27 := build/venv27
PY3    := $(VENV3)/bin/python
PY27   := $(VENV27)/bin/python
MELT_OUT ?= melt-output

.PHONY: all setup setup-py3 setup-py27 kernel kernel-test install-py3 install-py27 \
        py3-test py27-test hardening test melt bench bench-peers clean

all: test

setup-py3:
	tools/setup-python.sh py3

setup-py27:
	tools/setup-python.sh py27

setup:
	tools/setup-python.sh all

# --- C++ kernel ------------------------------------------------------------
kernel:
	cmake -S . -B build/kernel -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/kernel -j $(JOBS)

kernel-test: kernel
	ctest --test-dir build/kernel --output-on-failure -j $(JOBS)

# --- Python module ----------------------------------------------------------
install-py3: setup-py3
	$(PY3) -m pip install -q --force-reinstall --no-deps .

install-py27: setup-py27
	@if [ -x $(PY27) ]; then $(PY27) -m pip install -q --no-python-version-warning --force-reinstall --no-deps . ; \
	 else echo "Python 2.7 is not available: skipping its install"; fi

py3-test: install-py3
	$(PY3) -m pytest -q module/tests
	$(PY3) -m pytest -q driver/tests

py27-test: install-py27
	@if [ -x $(PY27) ]; then $(PY27) -m pytest -q -p no:cacheprovider module/tests ; \
	 elif [ "$${CI:-}" = "true" ]; then echo "Python 2.7 is required in CI" >&2; exit 1; \
	 else echo "SKIPPED: Python 2.7 tests (no Python 2.7 here)"; fi

# Sanitizer builds, fuzzing, leak checks and a long constant-energy run.
hardening: setup
	tools/hardening.sh

test: setup kernel-test py3-test py27-test hardening

# --- The main job -----------------------------------------------------------
# The run-time set-up (no test tools) and the package install happen only
# when a source or a requirement list changed since the last install: the
# stamp lives inside the venv, so a venv built anew installs again.
MELT_STAMP   := $(VENV3)/.melt-installed
MELT_SOURCES := setup.py pyproject.toml MANIFEST.in tools/setup-python.sh \
                tools/requirements-melt.txt tools/requirements-py3.txt \
                $(wildcard kernel/*.cpp kernel/*.h kernel/avx2/*.h module/*.cpp module/*.h module/*.map \
                           engine/*.h engine/*.cpp \
                           driver/tessaradyn_melt/*.py driver/tessaradyn_melt/sweep/*.py \
                           driver/tessaradyn_melt/data/*)

$(MELT_STAMP): $(MELT_SOURCES)
	tools/setup-python.sh melt
	$(PY3) -m pip install -q --no-deps --no-build-isolation --force-reinstall .
	touch $@

# A folder with a checkpoint is continued (an interrupted run goes on, a
# finished one shows its summary again); --overwrite in MELT_OPTIONS
# starts afresh.
melt: $(MELT_STAMP)
	@if [ -f $(MELT_OUT)/checkpoint.npz ] && [[ " $(MELT_OPTIONS) " != *" --overwrite "* ]]; then \
	    set -x; $(VENV3)/bin/tessaradyn-melt --restart $(MELT_OUT) $(MELT_OPTIONS); \
	 else \
	    set -x; $(VENV3)/bin/tessaradyn-melt --output $(MELT_OUT) $(MELT_OPTIONS); \
	 fi

# Performance tables: the kernel paths (C++), the threaded kernel against
# thread count (C++), the module against NumPy and Numba (Python), and the
# Verlet-list builders and their share of the default melt loop (one core,
# BENCH_PIN; vesin is installed for this comparison only).  Takes a few
# minutes; not part of the tests.
BENCH_PIN ?= taskset -c 1
bench: kernel install-py3
	build/kernel/benchmarks/tessaradyn_bench
	build/kernel/benchmarks/tessaradyn_bench_threads
	build/kernel/benchmarks/tessaradyn_bench_pool
	build/kernel/benchmarks/tessaradyn_bench_threads --copies 1,8,14 --sides 32 --rounds 3 --sample-seconds 0.5
	$(PY3) benchmarks/bench_module.py --bench build/kernel/benchmarks/tessaradyn_bench
	$(PY3) -m pip install -q vesin || echo "vesin could not be installed: left out"
	$(BENCH_PIN) $(PY3) benchmarks/bench_neighbours.py
	$(BENCH_PIN) $(PY3) benchmarks/bench_neighbour_share.py
	$(PY3) benchmarks/bench_engine.py --chains 100,1024 --threads 1,8,$(JOBS)
	$(PY3) benchmarks/bench_preparation.py --repeats 3 --sizes default 32k
	$(PY3) benchmarks/bench_preparation.py --repeats 1 --sizes 262k

# The driver against LAMMPS, OpenMM and GROMACS on the same model and melt
# (docs/performance-peers.md): installs them into build/venv-peers and the
# gromacs package first.  About 20 minutes for the default 3,200- and
# 32,768-atom melts; PEERS_OPTIONS="--atoms 3200 --repeats 5" and so on.
bench-peers: install-py3
	tools/setup-peers.sh
	$(PY3) benchmarks/bench_peers.py $(PEERS_OPTIONS)

clean:
	rm -rf build $(MELT_OUT)
