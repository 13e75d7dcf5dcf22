#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of the test suite.
#
# Builds the three extension modules with -fsanitize=address,undefined into a
# virtual environment of its own (the development .venv is left alone), then
# runs the tests with gcc's sanitizer runtime preloaded into the ordinary,
# uninstrumented interpreter. PYTHONMALLOC=malloc sends every Python object
# through the sanitizer's allocator, so a reference dropped once too often by
# the native code shows up as a use-after-free instead of silently reusing a
# pymalloc block.
#
#   tools/reliability/asan.sh                          # every test
#   tools/reliability/asan.sh tests/test_refleaks.py   # a subset (pytest args)
#
# Exit status: 0 when no sanitizer report names our code, 1 otherwise (or
# when the tests themselves fail).
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tools/reliability
PYTHON=${PYTHON:-python3.11}
work=${HALVO_ASAN_DIR:-build/reliability/asan}
venv=$work/venv
logs=$work/logs

# --- the sanitizer runtime: gcc's own (g++ 12 -> libasan8, libubsan1) --------
missing=()
for pkg in g++ libasan8 libubsan1; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi
runtime=$(readlink -f "$(g++ -print-file-name=libasan.so)")
[ -f "$runtime" ] || { echo "libasan.so not found" >&2; exit 2; }
# The interpreter is a C program: without libstdc++ loaded from the start the
# runtime cannot find the real __cxa_throw and aborts at our first C++ throw.
cxxlib=$(readlink -f "$(g++ -print-file-name=libstdc++.so.6)")

# --- the instrumented build --------------------------------------------------
pip() { "$venv/bin/python" -m pip "$@" 2> >(grep -v "^WARNING: Location" >&2); }
if [ ! -x "$venv/bin/python" ]; then
    "$PYTHON" -m venv "$venv"
    pip install -q --upgrade pip
    pip install -q ".[test]"   # dependencies once
fi
# RelWithDebInfo: optimised like the release build, with line numbers in the
# reports. A build directory of its own so the ordinary build is not touched.
pip install -q --force-reinstall --no-deps . \
    -C cmake.define.HALVO_SANITIZE=address,undefined \
    -C cmake.build-type=RelWithDebInfo \
    -C build-dir=$work/build
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for so in "$site"/halvo_auth_sdk/*.so; do
    if [[ "$(ldd "$so")" != *libasan* ]]; then
        echo "$so is not instrumented" >&2
        exit 2
    fi
done

# --- the run -------------------------------------------------------------------
rm -rf "$logs"
mkdir -p "$logs"
export LD_PRELOAD="$runtime $cxxlib"
export PYTHONMALLOC=malloc
# detect_leaks: on, with the interpreter's own exit-time allocations suppressed
# (see lsan.supp). Reports go to one file per process, subprocesses included.
export ASAN_OPTIONS="detect_leaks=1:log_path=$PWD/$logs/asan:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=0:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$PWD/$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$logs/ubsan"
set +e
"$venv/bin/python" -m pytest -q -p no:cacheprovider "${@:-tests}"
tests_status=$?
set -e
unset LD_PRELOAD

# --- the verdict -----------------------------------------------------------------
set +e
"$PYTHON" "$here/sanitizer_report.py" "$logs"
report_status=$?
set -e
if [ "$tests_status" -ne 0 ]; then
    echo "tests failed under the sanitizers (pytest status $tests_status)"
    exit 1
fi
exit "$report_status"
