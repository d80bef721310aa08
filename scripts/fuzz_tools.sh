#!/usr/bin/env bash
# Makes sure clang with its sanitizer and libFuzzer runtimes and OpenMP is installed (Debian 12 packages);
# installs what is missing when run as root. Used by fuzz.sh and sanitize.sh only: the normal build and CI
# need none of it. Safe to run again: with everything present it changes nothing.
set -euo pipefail

exec "$(dirname "$0")/setup.sh" clang libclang-rt-dev libomp-dev
