#!/usr/bin/env bash
# Installs what is missing (as root), builds both backends and runs the tests through CTest:
#  - ./build, the CPU programs and the whole test suite;
#  - ./build-cuda, the GPU programs (compiled, linked and their kernels' resources checked) and the tests
#    of a GPU build that run anywhere: without a GPU the programs must stop with "Error: no CUDA device ...".
# Without nvcc on the machine the GPU build is skipped, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  # The GPU build compiles the CUDA backend; the CPU build need not compile it again. The GPU build makes
  # only the programs whose backend differs: the others are the CPU build's, tested there. It links the
  # CPU build's host libraries rather than compiling them again.
  ./scripts/build.sh -DKELVANE_CUDA=OFF
  KELVANE_BACKEND=cuda ./scripts/build.sh -DKELVANE_GPU_PROGRAMS_ONLY=ON -DKELVANE_HOST_LIBRARIES_DIR="$PWD/build"
  (cd build-cuda && ctest --output-on-failure -j "$jobs" --timeout 300)
else
  ./scripts/build.sh
  echo "test.sh: nvcc not found, the GPU build (build-cuda) is skipped"
fi
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
