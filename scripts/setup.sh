#!/usr/bin/env bash
# Installs the Debian packages the suite needs (or the packages named as arguments), and only those that are
# missing; then, without arguments, the job engine of the tile workflow. Safe to run again: with everything
# present it changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler (with OpenMP) and the build tools; OpenCV; CGAL with the GMP and MPFR numbers that its exact
# predicates use; Boost headers (CGAL) and its graph library (bench_maxflow's reference max-flow); GoogleTest;
# Python with its virtual environments (the tile workflow's engine).
packages=(g++ make cmake libopencv-dev libcgal-dev libgmp-dev libmpfr-dev libboost-dev libboost-graph-dev
          libgtest-dev python3 python3-venv)
engine=1
if [ $# -gt 0 ]; then
  packages=("$@")
  engine=0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Error: run as root (or install them yourself): apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The job engine (Dask distributed, dask-jobqueue), pinned in tools/tiles/workflow/requirements.txt, from
# PyPI into the project's virtual environment .engine (KELVANE_ENGINE_DIR elsewhere). It is installed again
# only when the pinned list changed; KELVANE_ENGINE=skip leaves it out (the tile workflow's tests then skip).
if [ "$engine" -eq 1 ] && [ "${KELVANE_ENGINE:-}" != "skip" ]; then
  venv="${KELVANE_ENGINE_DIR:-$PWD/.engine}"
  requirements=tools/tiles/workflow/requirements.txt
  stamp="$(sha256sum "$requirements" | cut -d' ' -f1)"
  if [ "$(cat "$venv/.installed" 2>/dev/null)" != "$stamp" ]; then
    echo "Installing the job engine into $venv"
    rm -rf "$venv"
    /usr/bin/python3 -m venv "$venv"
    "$venv/bin/pip" install --quiet --disable-pip-version-check --no-input -r "$requirements"
    "$venv/bin/python" -c "import distributed, dask_jobqueue"
    echo "$stamp" > "$venv/.installed"
  fi
fi
