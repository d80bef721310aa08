#!/usr/bin/env bash
# Builds the suite with clang's AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow
# included) in its own build folder and runs the whole test suite there. Any report fails the run.
#
#   scripts/sanitize.sh            build in build-sanitize and run every test
#   BUILD_DIR=... JOBS=N scripts/sanitize.sh
#
# Tests that ask for impossible allocations on purpose (the out-of-memory tests) run separately with
# allocator_may_return_null=1, so that a refused allocation reaches the code under test instead of being
# reported by the sanitizer. Tests that cannot run under AddressSanitizer at all (see no_asan_tests) are left
# out and named. Not part of CI; run it after touching a reader or other input handling.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-sanitize}
jobs=${JOBS:-4}

# Tests that ask for impossible sizes or exhaust an address-space limit on purpose.
alloc_tests='MaxflowTest\.OutOfMemory|MaxflowDeathTest\.|MaxflowFailure\.ReachesTheCutsCallerAsItsStatus'
alloc_tests="$alloc_tests|DeviceBuffer\.ImpossibleSizesFailAsValues"
# Tests that cannot run under AddressSanitizer: its throwing operator new aborts on a refused allocation
# whatever allocator_may_return_null says (the sweep's out-of-memory test needs std::bad_alloc), and its
# shadow memory cannot be reserved under `ulimit -v` (the programs' out-of-memory test). The normal suite
# runs them.
no_asan_tests='DenseStereoFailure\.ASweepWithoutMemoryFailsAndTheStageStopsWithIt'
no_asan_tests="$no_asan_tests|EvalTest\.AnExceptionThatEscapesARunEndsItWithAnErrorLineAndStatus1"
# The init stages' and the refinement levels' out-of-memory tests: an address-space limit, and an operator
# new of the test's own.
no_asan_tests="$no_asan_tests|InitStagesOutOfMemory\.|RefineLevelOutOfMemory\."

scripts/fuzz_tools.sh

# No contraction into fused multiply-adds, as in the gcc build: tests that hold two code paths to the same
# results compare bits or tight tolerances.
flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags="$flags -ffp-contract=off"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVANE_CUDA=OFF -DKELVANE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "$jobs"

# A temporary folder of this run's own: tests name their folders after themselves, and another run of the
# same tests on the machine would share them.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
common=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
status=0
ASAN_OPTIONS=$common ctest --test-dir "$build" --output-on-failure -j "$jobs" -E "$alloc_tests|$no_asan_tests" ||
  status=1
ASAN_OPTIONS=$common:allocator_may_return_null=1 \
  ctest --test-dir "$build" --output-on-failure -R "$alloc_tests" -E "$no_asan_tests" || status=1
skipped=${no_asan_tests//\\/}
echo "sanitize.sh: not run (they cannot run under AddressSanitizer): ${skipped//|/ }"
if [ $status -ne 0 ]; then
  echo "sanitize.sh: some tests failed under the sanitizers" >&2
  exit 1
fi
echo "sanitize.sh: every test passed under AddressSanitizer and UndefinedBehaviorSanitizer"
