# The few commands a newcomer needs. Everything installs itself into .venv.
PYTHON ?= python3.11
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip

.PHONY: venv install test demo env bench bench-quick matrix oldest asan valgrind refleaks-deep clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

venv: $(PY)

# Builds the native modules and installs the package (not editable: tests run
# against the installed package, never the source tree).
install: $(PY)
	$(PIP) install -q ".[test]"

test: install
	sh devserver/install_browser.sh
	sh devserver/install_redis.sh
	$(PY) -m pytest -q tests

demo: install
	$(PY) devserver/demo.py

# The environment for a service of your own against the demo's central service.
env:
	@$(PYTHON) devserver/env.py

# Throughput and CPU cost of the guard against the alternatives; writes
# docs/benchmarks.md and docs/benchmarks.png (about 9 minutes).
bench: install
	$(PIP) install -q ".[bench]"
	$(PY) bench/run_bench.py

bench-quick: install
	$(PIP) install -q ".[bench]"
	$(PY) bench/run_bench.py --quick --out-dir build/bench-quick

# The whole suite on Python 3.11, 3.12 and 3.13 (newest framework releases).
matrix: install
	$(PY) -m nox

# The whole suite against the oldest supported FastAPI, Starlette and httpx.
oldest: install
	$(PY) -m nox -s oldest

# The longer reliability checks (see docs/reliability.md). `make asan` runs
# the guard, middleware and engine tests under AddressSanitizer and UBSan;
# `make asan ASAN_TESTS=tests` runs the whole suite.
ASAN_TESTS ?= tests/test_asgi.py tests/test_asgi_scopes.py tests/test_asgi_refleaks.py \
	tests/test_guard_coverage.py tests/test_guard_e2e.py tests/test_guard_exemptions.py tests/test_guard_unit.py \
	tests/test_hostile_input.py tests/test_middleware_install.py tests/test_startup.py \
	tests/test_introspect_engine.py tests/test_introspect_faults.py tests/test_answer_cache.py tests/test_engine_cache_keys.py \
	tests/test_native_coroutine.py
asan:
	tools/reliability/asan.sh $(ASAN_TESTS)

valgrind: install
	tools/reliability/valgrind.sh

refleaks-deep: install
	tools/reliability/refleaks-deep.sh

clean:
	rm -rf build dist $(VENV)
