#!/usr/bin/env bash
# Fuzzes every reader with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer (clang), one
# harness per reader (fuzz/fuzz_main.cpp): scene file, PLY ASCII and binary, NVM, Bundler with its image
# list, COLMAP text and binary models, plain format. Seeds come from a small synthetic scene; each harness keeps its
# growing corpus between runs, and replays fuzz/regression too.
#
#   scripts/fuzz.sh [SECONDS]       each harness for SECONDS (default 120), JOBS of them at a time
#   JOBS=N BUILD_DIR=dir scripts/fuzz.sh 600
#   READERS="nvm plain" scripts/fuzz.sh 600   only these harnesses
#   TIMEOUT=S scripts/fuzz.sh                 an input running longer than S seconds is a finding (60)
#
# Results: BUILD_DIR/fuzz-runs/logs/<reader>.log (libFuzzer's final statistics), findings (the inputs that
# broke a property, crashed or timed out) in BUILD_DIR/fuzz-runs/findings/<reader>/. Each finding is run
# again alone before it is reported: one that passes then (a timeout on a loaded machine) goes to
# findings/<reader>/not-reproduced/ and is listed, but does not fail the run. A finding that fails again
# fails the run; replay one with BUILD_DIR/bin/fuzz_<reader> <file>, and once fixed add it to
# fuzz/regression with its outcome in fuzz/regression/expected.txt. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-120}
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-4}
timeout=${TIMEOUT:-60}
all_readers=(scene ply_ascii ply_binary nvm bundler colmap colmap_bin plain)
read -r -a readers <<< "${READERS:-${all_readers[*]}}"

scripts/fuzz_tools.sh

flags="-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all"
flags="$flags -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVANE_CUDA=OFF -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF -DKELVANE_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" > /dev/null
cmake --build "$build" -j "$jobs" --target Kelvane_synth kelvane_fuzz_seeds "${all_readers[@]/#/fuzz_}"

build=$(cd "$build" && pwd)
work=$build/fuzz-runs
mkdir -p "$work/logs"
if [ ! -f "$work/synth/scene.txt" ]; then
  rm -rf "$work/synth"
  "$build/bin/Kelvane_synth" --out "$work/synth" --preset small --points 60 > /dev/null
fi
rm -rf "$work/seeds"
"$build/bin/kelvane_fuzz_seeds" "$work/synth" "$work/seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local r=$1
  rm -rf "$work/findings/$r"
  mkdir -p "$work/corpus/$r" "$work/findings/$r" "$work/tmp/$r"
  local extra=()
  [ -d "$root/fuzz/regression/$r" ] && extra+=("$root/fuzz/regression/$r")
  # Slow inputs below the timeout are no finding: report_slow_units would otherwise save them as such.
  KELVANE_FUZZ_WORK_DIR="$work/tmp/$r" "$build/bin/fuzz_$r" -max_total_time="$seconds" -timeout="$timeout" \
    -report_slow_units="$timeout" -rss_limit_mb=2048 -max_len=20000 -print_final_stats=1 \
    -artifact_prefix="$work/findings/$r/" \
    "$work/corpus/$r" "$work/seeds/$r" "${extra[@]}" > "$work/logs/$r.log" 2>&1 || true
}

# Runs each finding of a reader once more, alone; the ones that pass move to not-reproduced/.
replay_findings() {
  local r=$1 f name
  mkdir -p "$work/logs/replay/$r"
  for f in "$work/findings/$r"/*; do
    [ -f "$f" ] || continue
    name=$(basename "$f")
    if KELVANE_FUZZ_WORK_DIR="$work/tmp/$r-replay" "$build/bin/fuzz_$r" -timeout="$timeout" \
      -rss_limit_mb=2048 "$f" > "$work/logs/replay/$r/$name.log" 2>&1; then
      mkdir -p "$work/findings/$r/not-reproduced"
      mv "$f" "$work/findings/$r/not-reproduced/"
    fi
  done
}

echo "Fuzzing ${#readers[@]} readers for $seconds s each, $jobs at a time, timeout $timeout s"
running=0
for r in "${readers[@]}"; do
  run_one "$r" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for r in "${readers[@]}"; do
  replay_findings "$r"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/logs/$r.log" | tail -1)
  found=$(find "$work/findings/$r" -maxdepth 1 -type f | wc -l)
  unconfirmed=0
  if [ -d "$work/findings/$r/not-reproduced" ]; then
    unconfirmed=$(find "$work/findings/$r/not-reproduced" -type f | wc -l)
  fi
  printf '%-11s %12s executions  %s%s\n' "$r" "${execs:-?}" \
    "$([ "$found" -eq 0 ] && echo "no finding" || echo "$found finding(s) in $work/findings/$r")" \
    "$([ "$unconfirmed" -eq 0 ] || echo " ($unconfirmed not reproduced alone, in $work/findings/$r/not-reproduced)")"
  if [ "$found" -ne 0 ] || [ -z "$execs" ]; then failed=1; fi
done
exit $failed
