#!/usr/bin/env bash
# Installs what is missing (as root), builds everything and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
