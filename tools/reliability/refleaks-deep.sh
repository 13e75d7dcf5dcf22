#!/bin/sh
# The deep form of the reference-leak checks: every case of
# tests/test_refleaks.py with 10,000 calls per measured round (instead of
# 300), against the modules installed in .venv. A few minutes.
#
#   tools/reliability/refleaks-deep.sh [pytest arguments]
#
# The growth measured in each round of each case goes to
# build/reliability/refleaks-deep.jsonl and is summarised at the end.
set -eu
cd "$(dirname "$0")/../.."
python=${HALVO_PYTHON:-.venv/bin/python}
report=build/reliability/refleaks-deep.jsonl
mkdir -p build/reliability
rm -f "$report"
status=0
HALVO_DEEP=1 HALVO_REFLEAK_REPORT="$report" "$python" -m pytest -q -p no:cacheprovider tests/test_refleaks.py "$@" || status=$?
"$python" - "$report" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
calls = sum(l["calls_per_round"] * len(l["block_growth"]) for l in lines)
worst_blocks = max(lines, key=lambda l: min(l["block_growth"]))
worst_refs = max(lines, key=lambda l: l["largest_reference_growth"])
print(f"{len(lines)} checks, {calls} measured calls")
print(f"largest steady block growth: {min(worst_blocks['block_growth'])} over {worst_blocks['calls_per_round']} calls ({worst_blocks['case']})")
print(f"largest reference growth in a round: {worst_refs['largest_reference_growth']} ({worst_refs['case']})")
PY
exit $status
