/*
 * Host-side arithmetic around one refinement level. Facet maps are tallied camera by camera into
 * one counter per facet, and the facets to split are then picked from those counters. The other
 * two functions pack the vertex adjacency and the neighbour lists into flat arrays that can be
 * passed on as plain pointers. No state is kept between calls, so the caller owns the counters and
 * must zero camera_count before the first camera of a mesh.
 */
#include "refine/level_inputs.h"

#include <algorithm>

void Add_Camera_Coverage(const int* facet_map, std::size_t pixels, std::vector<int>& pixel_count,
                         std::vector<int>& camera_count) {
    std::fill(pixel_count.begin(), pixel_count.end(), 0);
    const int num_f = static_cast<int>(pixel_count.size());
    for (std::size_t p = 0; p < pixels; ++p) {
        const int f = facet_map[p];
        if (f >= 0 && f < num_f) ++pixel_count[f];
    }
    for (int f = 0; f < num_f; ++f)
        if (pixel_count[f] >= kMinCoveredPixels) ++camera_count[f];
}

int Mark_Facets_To_Divide(const TriMesh& mesh, const std::vector<int>& camera_count,
                          std::vector<bool>& indicator) {
    // Drops the flags of an earlier cycle, whose mesh may have had another number of facets.
    indicator.assign(mesh.num_f, false);
    int marked = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        if (camera_count[f] < kMinCoveringCameras) continue;
        const int* c = &mesh.facets[3 * static_cast<std::size_t>(f)];
        // Facets next to the hull close the surface where no camera looked; they are never refined.
        if (mesh.vertex_infos[c[0]].on_hull || mesh.vertex_infos[c[1]].on_hull ||
            mesh.vertex_infos[c[2]].on_hull)
            continue;
        indicator[f] = true;
        ++marked;
    }
    return marked;
}

FlatValences Flatten_Valences(const TriMesh& mesh) {
    FlatValences flat;
    const std::size_t num_v = mesh.valences.size();
    flat.counts.resize(num_v);
    flat.offsets.resize(num_v);
    std::size_t total = 0;
    for (std::size_t i = 0; i < num_v; ++i) total += mesh.valences[i].size();
    flat.list.reserve(total);
    for (std::size_t i = 0; i < num_v; ++i) {
        // The start is the length of the list before appending, so an empty list shares its offset
        // with the next vertex: lengths 2, 0, 3, 1 give offsets 0, 2, 2, 5.
        flat.offsets[i] = static_cast<int>(flat.list.size());
        flat.counts[i] = static_cast<int>(mesh.valences[i].size());
        flat.list.insert(flat.list.end(), mesh.valences[i].begin(), mesh.valences[i].end());
    }
    return flat;
}

std::vector<unsigned char> Build_Image_Pair_Mask(const std::vector<std::vector<int>>& image_neighbors, int n) {
    if (n <= 0) return {};
    std::vector<unsigned char> mask(static_cast<std::size_t>(n) * n, 0);
    const int lists = std::min(n, static_cast<int>(image_neighbors.size()));
    for (int i = 0; i < lists; ++i) {
        int taken = 0;
        for (int j : image_neighbors[i]) {
            // Skipped entries do not use up a place, but a repeated neighbour does, although it
            // sets the same byte again.
            if (taken == kMaxPairNeighbors) break;
            if (j < 0 || j >= n || j == i) continue;
            mask[static_cast<std::size_t>(i) * n + j] = 1;
            ++taken;
        }
    }
    return mask;
}
