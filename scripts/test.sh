#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 300 || status=$?
if [ "$status" -ne 0 ]; then
    # The failures once more at the end, where the tail of a long log shows them.
    echo "---- failures ----"
    grep -a -B2 -A12 ': Failure$' Testing/Temporary/LastTest.log | tail -n 80 || true
fi
exit "$status"
