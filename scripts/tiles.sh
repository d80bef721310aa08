#!/usr/bin/env bash
# Runs the tile workflow (tools/tiles/workflow/run_tiles.py) with the job engine that scripts/setup.sh
# installed and the programs of ./build/bin (KELVANE_BIN elsewhere). Arguments: those of run_tiles.py
# (--help lists them).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
engine="${KELVANE_ENGINE_DIR:-$repo/.engine}"
if [ ! -x "$engine/bin/python" ]; then
  echo "Error: the job engine is not installed in $engine: run scripts/setup.sh" >&2
  exit 1
fi
export KELVANE_BIN="${KELVANE_BIN:-$repo/build/bin}"
exec "$engine/bin/python" "$repo/tools/tiles/workflow/run_tiles.py" "$@"
