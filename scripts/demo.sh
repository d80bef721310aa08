#!/usr/bin/env bash
# Builds the suite (installing what is missing when run as root), generates the synthetic demo scene,
# reconstructs it from its sparse model (import -> init -> refine) and compares the initial and the refined
# mesh with the true surface.
# Usage: ./scripts/demo.sh [object]   (object: blob (default), sphere, box, temple)
set -euo pipefail
cd "$(dirname "$0")/.."

object="${1:-blob}"
./scripts/build.sh >/dev/null
bin=build/bin
out=demo-out
rm -rf "$out"
mkdir -p "$out"

# Runs one step, its output in $out/<log>.log; the log is shown when the step fails.
step() {
    local title="$1" log="$2"
    shift 2
    echo "== $title"
    if ! "$@" >"$out/$log.log" 2>&1; then
        cat "$out/$log.log"
        echo "demo: '$title' failed (log: $out/$log.log)" >&2
        exit 1
    fi
}

# The evaluator's figures of a mesh, one "key value" line each, in $out/<name>.eval.
evaluate() {
    local mesh="$1" name="$2"
    step "Kelvane_eval: $name mesh against the true surface" "eval-$name" \
        "$bin/Kelvane_eval" "$mesh" "$out/scene/truth.ply" --scene "$out/scene.sfm"
    awk 'NF >= 2 && $2 ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/ { print $1, $2 }' "$out/eval-$name.log" >"$out/$name.eval"
}

# Figures of several meshes side by side: side_by_side name...
side_by_side() {
    local files=()
    printf '%-24s' figure
    for name in "$@"; do
        printf ' %14s' "$name"
        files+=("$out/$name.eval")
    done
    echo
    awk '{ value[FILENAME, $1] = $2; if (FILENAME == ARGV[1]) keys[++n] = $1 }
         END { for (i = 1; i <= n; ++i) {
                   printf "%-24s", keys[i]
                   for (f = 1; f < ARGC; ++f) printf " %14s", value[ARGV[f], keys[i]]
                   printf "\n" } }' "${files[@]}"
}

step "generating the synthetic '$object' scene in $out/scene" synth \
    "$bin/Kelvane_synth" --preset default --object "$object" --out "$out/scene"
step "Kelvane_import: sparse model -> scene file" import \
    "$bin/Kelvane_import" "$out/scene/sparse.nvm" "$out/scene.sfm"
step "Kelvane_init: scene file -> initial mesh" init \
    "$bin/Kelvane_init" "$out/scene.sfm" "$out/init.ply"
grep "running time" "$out/init.log"
step "Kelvane_refine: scene file + initial mesh -> refined mesh" refine \
    "$bin/Kelvane_refine" "$out/scene.sfm" "$out/init.ply" "$out/refined.ply"
grep "running time" "$out/refine.log"
evaluate "$out/init.ply" initial
evaluate "$out/refined.ply" refined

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
echo "Refined mesh:    $out/refined.ply"
echo "Logs:            $out/*.log"
for log in "$out"/render-*.log; do
    [ -f "$log" ] || continue
    echo "Pictures of $(basename "$log" .log | sed 's/^render-//').ply:"
    sed -n 's/^wrote /    /p' "$log"
done

echo
echo "How far each mesh is from the true surface (Kelvane_eval, world units; see tools/README.md):"
side_by_side initial refined
