#!/usr/bin/env bash
# Makes sure clang with its sanitizer and libFuzzer runtimes and OpenMP is installed (Debian 12 packages);
# installs what is missing when run as root. Used by fuzz.sh and sanitize.sh only: the normal build and CI
# need none of it. Safe to run again: with everything present it changes nothing.
set -euo pipefail

packages=(clang libclang-rt-dev libomp-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Error: run as root (or install them yourself): apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
