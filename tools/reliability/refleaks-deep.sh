#!/bin/sh
# The deep form of the reference-leak checks: every case of
# tests/test_refleaks.py with 10,000 calls per measured round (instead of
# 300), against the modules installed in .venv. About ten minutes.
#
#   tools/reliability/refleaks-deep.sh [pytest arguments]
set -eu
cd "$(dirname "$0")/../.."
HALVO_DEEP=1 exec "${HALVO_PYTHON:-.venv/bin/python}" -m pytest -q -p no:cacheprovider tests/test_refleaks.py "$@"
