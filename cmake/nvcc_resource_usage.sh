#!/usr/bin/env bash
# Compiler launcher of the CUDA objects: runs the nvcc command it is given with --resource-usage and keeps
# ptxas's report of every kernel entry in <object>.resources, which the kernel resource check reads.
# Everything else the compiler says (warnings, errors) goes to standard error as usual.
set -uo pipefail

object=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && object="$arg"
  previous="$arg"
done
[ -n "$object" ] || exec "$@"

report="$object.resources"
output=$(mktemp)
"$@" --resource-usage >"$output" 2>&1
status=$?
grep -E '^ptxas info|^ +[0-9]+ bytes stack frame' "$output" >"$report.tmp"
grep -vE '^ptxas info|^ +[0-9]+ bytes stack frame' "$output" >&2
rm -f "$output"
if [ $status -ne 0 ]; then
  rm -f "$report.tmp"
  exit $status
fi
mv "$report.tmp" "$report"
