#!/usr/bin/env bash
# Installs the Debian packages the suite needs (or the packages named as arguments), and only those that are
# missing. Safe to run again: with everything present it changes nothing.
set -euo pipefail

# The compiler (with OpenMP) and the build tools; OpenCV; CGAL with the GMP and MPFR numbers that its exact
# predicates use; Boost headers (CGAL) and its graph library (bench_maxflow's reference max-flow); GoogleTest.
packages=(g++ make cmake libopencv-dev libcgal-dev libgmp-dev libmpfr-dev libboost-dev libboost-graph-dev
          libgtest-dev)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Error: run as root (or install them yourself): apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
