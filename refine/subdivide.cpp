/*
 * Cuts marked facets and fits their neighbours to the cuts through a shared edge table: a facet
 * side leads to an edge id, and an edge id to at most one midpoint vertex. One loop over the
 * marked facets creates the midpoints; a second loop over all old facets looks only at which sides
 * have one, so marked and unmarked facets take the same path. The order of checks, edge table,
 * midpoints and rewriting is fixed, since each stage indexes arrays that an earlier one has
 * checked or filled.
 */
#include "refine/subdivide.h"

#include <climits>
#include <cstddef>
#include <iostream>
#include <string>

#include "common/mesh_check.h"

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

// Builds edges, facet_edges, valences and num_valences in one pass over the facet sides (a, b), (b, c),
// (c, a). edge_ids[p] runs parallel to valences[p]: the edge to each neighbour.
void Build_Edge_Table(TriMesh& mesh) {
    const int num_v = mesh.num_v;
    mesh.valences.assign(num_v, std::vector<int>());
    mesh.num_valences.assign(num_v, 0);
    std::vector<std::vector<int>> edge_ids(num_v);
    mesh.edges.clear();
    mesh.num_edges = 0;
    mesh.facet_edges.assign(3 * static_cast<std::size_t>(mesh.num_f), -1);

    for (int f = 0; f < mesh.num_f; ++f) {
        const int* c = &mesh.facets[3 * static_cast<std::size_t>(f)];
        for (int k = 0; k < 3; ++k) {
            const int p = c[k], q = c[(k + 1) % 3];
            const std::vector<int>& list = mesh.valences[p];
            int edge = -1;
            // Both ends of an edge record each other, so a neighbouring facet that walks the side
            // the other way, as (q, p), still finds it here and reuses its id.
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i] == q) {
                    edge = edge_ids[p][i];
                    break;
                }
            if (edge < 0) {
                // valences and edge_ids must grow in step at both ends, or index i in the search
                // above would pair a neighbour with the wrong edge.
                mesh.valences[p].push_back(q);
                ++mesh.num_valences[p];
                mesh.valences[q].push_back(p);
                ++mesh.num_valences[q];
                edge = static_cast<int>(mesh.edges.size());
                edge_ids[p].push_back(edge);
                edge_ids[q].push_back(edge);
                mesh.edges.emplace_back(p, q);
                ++mesh.num_edges;
            }
            mesh.facet_edges[3 * static_cast<std::size_t>(f) + k] = edge;
        }
    }
    for (int i = 0; i < num_v; ++i)
        if (static_cast<int>(mesh.valences[i].size()) != mesh.num_valences[i])
            std::cout << "Warning: valences[i].size() != num_valences[i]" << std::endl;
}

// Appends the vertex at the middle of edge (p, q); returns its index.
int Add_Midpoint(TriMesh& mesh, int p, int q) {
    // Summed once in float, so the stored vertex and the double position below are halves of the
    // same number.
    float sum[3];
    for (int a = 0; a < 3; ++a) sum[a] = mesh.vertices[3 * static_cast<std::size_t>(p) + a] +
                                         mesh.vertices[3 * static_cast<std::size_t>(q) + a];
    for (int a = 0; a < 3; ++a) mesh.vertices.push_back(static_cast<float>(sum[a] * 0.5));
    for (int a = 0; a < 3; ++a)
        mesh.vertex_colors.push_back(static_cast<int>((mesh.vertex_colors[3 * static_cast<std::size_t>(p) + a] +
                                                       mesh.vertex_colors[3 * static_cast<std::size_t>(q) + a]) *
                                                      0.5));
    // These references point into vertex_infos and may dangle after the push_back below, so both
    // are read before it.
    const VertexInfo& vp = mesh.vertex_infos[p];
    const VertexInfo& vq = mesh.vertex_infos[q];
    VertexInfo info;
    info.on_hull = vp.on_hull && vq.on_hull;
    info.no_merge = vp.no_merge && vq.no_merge;
    info.mergeable = true;
    info.point.position = {sum[0] * 0.5, sum[1] * 0.5, sum[2] * 0.5};
    mesh.vertex_infos.push_back(info);
    return mesh.num_v++;
}

void Append_Facet(TriMesh& mesh, int a, int b, int c) {
    mesh.facets.push_back(a);
    mesh.facets.push_back(b);
    mesh.facets.push_back(c);
    ++mesh.num_f;
}

// Reuses slot f, which keeps the facets not yet visited aligned with their entries in facet_edges.
void Set_Facet(TriMesh& mesh, int f, int a, int b, int c) {
    int* corner = &mesh.facets[3 * static_cast<std::size_t>(f)];
    corner[0] = a;
    corner[1] = b;
    corner[2] = c;
}

}  // namespace

Status Subdivide_Facets(TriMesh& mesh, const std::vector<bool>& facet_divide_indicator) {
    if (static_cast<long long>(facet_divide_indicator.size()) != mesh.num_f)
        return Fail("Error: facet_divide_indicator.size() != num_f");
    if (Status st = Check_TriMesh(mesh, "Subdivide_Facets"); !st) return st;
    // At most one new vertex per side and three new facets per facet.
    if (static_cast<long long>(mesh.num_v) + 3LL * mesh.num_f > INT_MAX || 4LL * mesh.num_f > INT_MAX / 3)
        return Fail("Error: Subdivide_Facets: the subdivided mesh would be too large");

    // Every refusal returns before this call, the first one that changes the mesh.
    Build_Edge_Table(mesh);

    // Indexed by edge, not by facet, so the second marked facet on a side finds the vertex the
    // first one made; -1 means the side is uncut.
    std::vector<int> midpoint(mesh.edges.size(), -1);
    for (int f = 0; f < mesh.num_f; ++f) {
        if (!facet_divide_indicator[f]) continue;
        for (int k = 0; k < 3; ++k) {
            const int e = mesh.facet_edges[3 * static_cast<std::size_t>(f) + k];
            if (midpoint[e] < 0) midpoint[e] = Add_Midpoint(mesh, mesh.edges[e].first, mesh.edges[e].second);
        }
    }

    // Append_Facet raises num_f during the loop; without the fixed count the loop would run on
    // into new pieces, which have no facet_edges entries.
    const int num_old = mesh.num_f;
    for (int f = 0; f < num_old; ++f) {
        // Copied by value, because Set_Facet overwrites these corners and Append_Facet may
        // reallocate facets.
        const int a = mesh.facets[3 * static_cast<std::size_t>(f)];
        const int b = mesh.facets[3 * static_cast<std::size_t>(f) + 1];
        const int c = mesh.facets[3 * static_cast<std::size_t>(f) + 2];
        const int* fe = &mesh.facet_edges[3 * static_cast<std::size_t>(f)];
        const int ab = midpoint[fe[0]], bc = midpoint[fe[1]], ca = midpoint[fe[2]];
        // One bit per cut side: with ab and ca cut but bc whole, the pattern is 1 | 4 = 5.
        const int pattern = (ab >= 0 ? 1 : 0) | (bc >= 0 ? 2 : 0) | (ca >= 0 ? 4 : 0);
        switch (pattern) {
            case 0:
                break;
            case 1:
                Set_Facet(mesh, f, a, ab, c);
                Append_Facet(mesh, ab, b, c);
                break;
            case 2:
                Set_Facet(mesh, f, a, b, bc);
                Append_Facet(mesh, a, bc, c);
                break;
            case 4:
                Set_Facet(mesh, f, a, b, ca);
                Append_Facet(mesh, ca, b, c);
                break;
            // Corner b is cut off as (ab, b, bc); the diagonal from a to bc splits the remaining
            // quadrilateral a, ab, bc, c.
            case 1 | 2:
                Set_Facet(mesh, f, a, ab, bc);
                Append_Facet(mesh, ab, b, bc);
                Append_Facet(mesh, a, bc, c);
                break;
            case 2 | 4:
                Set_Facet(mesh, f, a, b, bc);
                Append_Facet(mesh, a, bc, ca);
                Append_Facet(mesh, ca, bc, c);
                break;
            // Here corner a is cut off, and the diagonal from b to ca splits the quadrilateral ab,
            // b, c, ca.
            case 1 | 4:
                Set_Facet(mesh, f, a, ab, ca);
                Append_Facet(mesh, ab, b, ca);
                Append_Facet(mesh, ca, b, c);
                break;
            // Pattern 7, all sides cut: every marked facet ends here, and so does an unmarked one
            // whose three sides were all cut by neighbours.
            default:
                Set_Facet(mesh, f, a, ab, ca);
                Append_Facet(mesh, ab, b, bc);
                Append_Facet(mesh, ab, bc, ca);
                Append_Facet(mesh, ca, bc, c);
                break;
        }
    }
    return Status::Ok();
}
