#!/usr/bin/env bash
# Builds the suite (installing what is missing when run as root), generates the synthetic demo scene,
# reconstructs it from its sparse model (import -> init) and compares the mesh with the true surface.
# Usage: ./scripts/demo.sh [object]   (object: blob (default), sphere, box, temple)
set -euo pipefail
cd "$(dirname "$0")/.."

object="${1:-blob}"
./scripts/build.sh >/dev/null
bin=build/bin
out=demo-out
rm -rf "$out"
mkdir -p "$out"

echo "== generating the synthetic '$object' scene in $out/scene"
"$bin/Kelvane_synth" --preset default --object "$object" --out "$out/scene"

echo "== Kelvane_import: sparse model -> scene file"
"$bin/Kelvane_import" "$out/scene/sparse.nvm" "$out/scene.sfm"

echo "== Kelvane_init: scene file -> initial mesh"
"$bin/Kelvane_init" "$out/scene.sfm" "$out/init.ply"

echo "== Kelvane_eval: initial mesh against the true surface"
"$bin/Kelvane_eval" "$out/init.ply" "$out/scene/truth.ply" --scene "$out/scene.sfm"

echo
echo "Demo scene:      $out/scene"
echo "Scene file:      $out/scene.sfm"
echo "Initial mesh:    $out/init.ply"
