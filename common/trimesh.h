// The triangle mesh: flat per-vertex and per-facet arrays plus adjacency rebuilt on demand.
//
// Invariants kept by every pass that edits a mesh: vertices and vertex_colors hold 3 * num_v values,
// vertex_infos holds num_v records, facets holds 3 * num_f indices; vertex i is described at position i of
// every per-vertex array. num_valences, valences and vertex_facets describe the facets as of the last
// Compute_Valences.
#pragma once

#include <utility>
#include <vector>

#include "common/point_rays.h"

struct VertexInfo {
    bool on_hull = false;   // lies on an extracted facet next to an infinite tetrahedron
    bool no_merge = false;  // copy of the no_merge flag of the point the vertex came from
    bool mergeable = true;  // false when the vertex's point carries no_merge
    PointRays point;        // the point the vertex came from, with its observations
};

struct TriMesh {
    int num_v = 0;
    int num_f = 0;
    std::vector<float> vertices;     // x, y, z per vertex
    std::vector<int> facets;         // three vertex indices per facet, 0-based
    std::vector<int> vertex_colors;  // r, g, b per vertex, 0..255
    std::vector<VertexInfo> vertex_infos;
    int num_edges = 0;
    std::vector<std::pair<int, int>> edges;       // edge table built by the subdivision pass
    std::vector<int> facet_edges;                 // edge index of each facet side, -1 until assigned
    std::vector<int> num_valences;                // number of distinct neighbour vertices
    std::vector<std::vector<int>> valences;       // neighbour vertices of each vertex
    std::vector<std::vector<int>> vertex_facets;  // facets that use each vertex
};

// Empties vertices, vertex_colors, facets, num_valences and valences; the counts and other fields stay.
void Clear(TriMesh& mesh);

// Rebuilds vertex_facets, valences and num_valences from facets.
void Compute_Valences(TriMesh& mesh);
