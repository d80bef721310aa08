// Topology of a mesh as the end-to-end tests check it: closed, manifold, oriented. Header-only and free of
// the test framework, so benchmarks may use it too.
#pragma once

#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "common/trimesh.h"

namespace kelvane_test {

struct Topology {
    int open_edges = 0;             // directed edges without their reverse: holes or flipped facets
    int overshared_edges = 0;       // edges used by more than two facets
    int non_manifold_vertices = 0;  // vertices whose facets form more than one fan
    double signed_volume = 0.0;
};

inline Topology Check_Topology(const TriMesh& mesh) {
    Topology t;
    std::map<std::pair<int, int>, int> directed;
    for (int f = 0; f < mesh.num_f; ++f) {
        const int* c = &mesh.facets[3 * f];
        for (int k = 0; k < 3; ++k) ++directed[{c[k], c[(k + 1) % 3]}];
        const float* a = &mesh.vertices[3 * c[0]];
        const float* b = &mesh.vertices[3 * c[1]];
        const float* d = &mesh.vertices[3 * c[2]];
        t.signed_volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                            a[2] * (b[0] * d[1] - b[1] * d[0])) /
                           6.0;
    }
    for (const auto& [edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        if (reverse == directed.end() || reverse->second != count) ++t.open_edges;
        if (count > 1) ++t.overshared_edges;
    }
    // One fan per vertex: the facets around it, joined through shared edges, form one group.
    std::vector<std::vector<int>> around(mesh.num_v);
    for (int f = 0; f < mesh.num_f; ++f)
        for (int k = 0; k < 3; ++k) around[mesh.facets[3 * f + k]].push_back(f);
    for (int v = 0; v < mesh.num_v; ++v) {
        const std::vector<int>& fs = around[v];
        std::vector<int> group(fs.size());
        std::iota(group.begin(), group.end(), 0);
        auto find = [&](int i) {
            while (group[i] != i) i = group[i] = group[group[i]];
            return i;
        };
        std::map<int, int> first_with_corner;  // other corner -> facet slot
        for (size_t i = 0; i < fs.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const int w = mesh.facets[3 * fs[i] + k];
                if (w == v) continue;
                const auto [it, fresh] = first_with_corner.emplace(w, static_cast<int>(i));
                if (!fresh) group[find(static_cast<int>(i))] = find(it->second);
            }
        int groups = 0;
        for (size_t i = 0; i < fs.size(); ++i) groups += find(static_cast<int>(i)) == static_cast<int>(i);
        if (groups > 1) ++t.non_manifold_vertices;
    }
    return t;
}

}  // namespace kelvane_test
