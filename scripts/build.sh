#!/usr/bin/env bash
# Installs what is missing (as root), configures and builds the suite into ./build (Release).
# The CUDA backend is built as well whenever nvcc is on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi
cuda=OFF
command -v nvcc >/dev/null 2>&1 && cuda=ON

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELVANE_CUDA="$cuda" "$@"
cmake --build build -j "$jobs"
