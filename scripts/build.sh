#!/usr/bin/env bash
# Installs what is missing (as root), configures and builds the suite (Release).
#
#   ./scripts/build.sh                         the CPU programs (the default), in ./build/bin
#   KELVANE_BACKEND=cuda ./scripts/build.sh    the GPU programs, in ./build-cuda/bin: Kelvane_init and
#                                              Kelvane_refine run every kernel through CUDA (needs nvcc to
#                                              build, an NVIDIA GPU and its driver to run)
#
# Further arguments go to the configure step (for example -DCMAKE_CUDA_ARCHITECTURES=80). A CPU build also
# compiles and links the CUDA backend library whenever nvcc is on the machine (-DKELVANE_CUDA=OFF skips it).
# `cmake --install build --prefix DIR` then copies the programs into DIR/bin (`<program> --version` names
# the version).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi

backend="${KELVANE_BACKEND:-cpu}"
case "$backend" in
  cpu)
    dir=build
    cuda=OFF
    command -v nvcc >/dev/null 2>&1 && cuda=ON
    options=(-DKELVANE_BACKEND=cpu -DKELVANE_CUDA="$cuda")
    ;;
  cuda)
    # Without nvcc the configure step stops with a message saying so.
    dir=build-cuda
    options=(-DKELVANE_BACKEND=cuda -DKELVANE_GPU_PROGRAMS_ONLY=OFF)
    ;;
  *)
    echo "Error: KELVANE_BACKEND is '$backend'; it must be cpu or cuda" >&2
    exit 1
    ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${options[@]}" "$@"
cmake --build "$dir" -j "$jobs"
