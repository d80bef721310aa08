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

# Pictures of each mesh: through two of the scene's cameras, beside the photograph and blended over it, and
# from four views around it (front faces grey, back faces red).
for name in init refined; do
    [ -f "$out/$name.ply" ] || continue
    echo "== Kelvane_render: pictures of $out/$name.ply"
    "$bin/Kelvane_render" "$out/$name.ply" --scene "$out/scene.sfm" --views 0,10 --side-by-side --overlay \
        --orbit 4 --out "$out/pictures" >"$out/render-$name.log" 2>&1 ||
        { cat "$out/render-$name.log"; echo "demo: rendering $out/$name.ply failed" >&2; exit 1; }
done

echo
echo "Demo scene:      $out/scene"
echo "Scene file:      $out/scene.sfm"
echo "Initial mesh:    $out/init.ply"
for log in "$out"/render-*.log; do
    [ -f "$log" ] || continue
    echo "Pictures of $(basename "$log" .log | sed 's/^render-//').ply:"
    sed -n 's/^wrote /    /p' "$log"
done
