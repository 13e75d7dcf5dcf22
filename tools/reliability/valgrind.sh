#!/usr/bin/env bash
# Valgrind memcheck over the unit tests (no servers), against the modules as
# installed in .venv (the release build that ships).
#
#   tools/reliability/valgrind.sh                        # the unit tests
#   tools/reliability/valgrind.sh tests/test_keystash.py # any pytest arguments
#
# PYTHONMALLOC=malloc sends every Python object through malloc, so memcheck
# sees each one (pymalloc's arenas would hide invalid accesses to objects and
# confuse memcheck). The loop counts of the leak and property tests are cut
# down (HALVO_REFLEAK_CALLS, HALVO_HYPOTHESIS_EXAMPLES): here every path
# matters once, not the counts. Memcheck runs the interpreter some 30 times
# slower.
#
# Exit status 0 when no invalid read or write, no use of uninitialised memory
# and no definitely lost block involves our modules; the per-process logs
# stay in build/reliability/valgrind/ and are summarised at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tools/reliability
python=${HALVO_PYTHON:-.venv/bin/python}
logs=build/reliability/valgrind

command -v valgrind >/dev/null || { apt-get update -q && apt-get install -y -q valgrind; }

unit_tests=(
    tests/test_keystash.py
    tests/test_module_frame.py
    tests/test_native_coroutine.py
    tests/test_middleware_install.py
    tests/test_guard_unit.py
    tests/test_refleaks.py
    tests/test_hostile_input.py
)
if (($# == 0)); then
    set -- "${unit_tests[@]}" -k "not real_service and not real_client"
fi

rm -rf "$logs"
mkdir -p "$logs"
export PYTHONMALLOC=malloc
export HALVO_REFLEAK_CALLS=${HALVO_REFLEAK_CALLS:-3}
export HALVO_HYPOTHESIS_EXAMPLES=${HALVO_HYPOTHESIS_EXAMPLES:-30}
set +e
valgrind --tool=memcheck \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --suppressions="$here/valgrind-python.supp" \
    --num-callers=40 --error-limit=no --track-origins=yes \
    --log-file="$logs/memcheck.%p.log" \
    "$python" -m pytest -q -p no:cacheprovider "$@"
tests_status=$?
"$python" "$here/valgrind_report.py" "$logs"
report_status=$?
set -e
if [ "$tests_status" -ne 0 ]; then
    echo "tests failed under valgrind (pytest status $tests_status)"
    exit 1
fi
exit "$report_status"
