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
# The runtime is preloaded into Python processes only: the tests' own
# subprocesses that run this interpreter (services, scripts) are sanitized
# too, while compilers, Chromium and other programs that tests start run as
# usual (the interpreter drops LD_PRELOAD from its environment once started,
# and the wrapper puts it back for every Python child).
#
# Exit status: 0 when the tests pass and no sanitizer report names our code.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD/tools/reliability
PYTHON=${PYTHON:-python3.11}
work=$PWD/${HALVO_ASAN_DIR:-build/reliability/asan}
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
fi
# RelWithDebInfo: optimised like the release build, with line numbers in the
# reports. A build directory of its own so the ordinary build is not touched.
pip install -q --force-reinstall --no-deps . \
    -C cmake.define.HALVO_SANITIZE=address,undefined \
    -C cmake.build-type=RelWithDebInfo \
    -C build-dir="$work/build"
pip install -q ".[test]" -C cmake.define.HALVO_SANITIZE=address,undefined -C cmake.build-type=RelWithDebInfo \
    -C build-dir="$work/build"   # the test dependencies, when new ones appeared
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for so in "$site"/halvo_auth_sdk/*.so; do
    if [[ "$(ldd "$so")" != *libasan* ]]; then
        echo "$so is not instrumented" >&2
        exit 2
    fi
done
sh devserver/install_browser.sh

# The sanitized interpreter: the venv's python with the runtime preloaded.
# Started through this path (sys.executable), Python children get it too.
base=$(readlink -f "$venv/bin/python3")
cat >"$venv/bin/python-asan" <<EOF
#!/bin/bash
export LD_PRELOAD="$runtime $cxxlib"
exec -a "\$0" "$base" "\$@"
EOF
chmod +x "$venv/bin/python-asan"
echo 'import os; os.environ.pop("LD_PRELOAD", None)' >"$site/halvo_asan_scope.pth"

# --- the run -------------------------------------------------------------------
rm -rf "$logs"
mkdir -p "$logs"
export PYTHONMALLOC=malloc
# Tells the tests that memory figures include the sanitizer's quarantine.
export HALVO_SANITIZED=1
# Leak detection on, with the leaks of third-party extensions suppressed (see
# lsan.supp). Reports go to one file per process, subprocesses included.
export ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
set +e
"$venv/bin/python-asan" -c 'import sys, halvo_auth_sdk.middleware; print("sanitized interpreter:", sys.executable)'
"$venv/bin/python-asan" -m pytest -q -p no:cacheprovider "${@:-tests}"
tests_status=$?
"$PYTHON" "$here/sanitizer_report.py" "$logs"
report_status=$?
set -e
if [ "$tests_status" -ne 0 ]; then
    echo "tests failed under the sanitizers (pytest status $tests_status)"
    exit 1
fi
exit "$report_status"
