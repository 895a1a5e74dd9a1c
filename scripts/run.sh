#!/usr/bin/env bash
# Sets up the machine, builds the app and runs it on the embedded back end with demo data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh pendrake
exec "${BUILD_DIR:-build}/tools/pendrake" "$@"
