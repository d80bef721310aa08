/*
 * Removes small closed shells and degenerate facets from a mesh and can first pull spike vertices
 * back to their neighbours. Clean_Up_Mesh fixes the order: spikes, shells, degenerate facets, then
 * the vertices that no facet uses any more. The removal passes compact the facet array but leave
 * the valences and vertex_facets lists alone, so the spike pass, which reads those lists, runs
 * before them. All passes add to one set of counts for the closing summary.
 */
#include "common/mesh_cleanup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <utility>
#include <vector>

#include "common/mesh_repair.h"
#include "common/vec3.h"

namespace {

Vec3d Vertex_Of(const TriMesh& mesh, int v) {
    return {mesh.vertices[3 * static_cast<std::size_t>(v)],
            mesh.vertices[3 * static_cast<std::size_t>(v) + 1],
            mesh.vertices[3 * static_cast<std::size_t>(v) + 2]};
}

// The length of the result is twice the facet's area and its direction is the normal given by the
// corner order; it is zero for a collapsed facet.
Vec3d Facet_Cross(const TriMesh& mesh, int f) {
    const Vec3d a = Vertex_Of(mesh, mesh.facets[3 * f]);
    return Cross(Vertex_Of(mesh, mesh.facets[3 * f + 1]) - a, Vertex_Of(mesh, mesh.facets[3 * f + 2]) - a);
}

// Keeps the facets whose flag is set, in order.
void Keep_Facets(TriMesh& mesh, const std::vector<char>& keep) {
    // out never exceeds f, so the copy in place overwrites no facet that is still to be read.
    int out = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        if (!keep[f]) continue;
        for (int k = 0; k < 3; ++k) mesh.facets[3 * out + k] = mesh.facets[3 * f + k];
        ++out;
    }
    mesh.num_f = out;
    mesh.facets.resize(3 * static_cast<std::size_t>(out));
}

// The same key for both directions of an edge: (5, 2) and (2, 5) both put 2 in the high half and 5
// in the low half.
std::uint64_t Edge_Key(int a, int b) {
    if (a > b) std::swap(a, b);
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

}  // namespace

void Remove_Small_Closed_Shells(TriMesh& mesh, int min_facets, double share, CleanupCounts& counts) {
    const int F = mesh.num_f;
    if (F == 0) return;
    // Facet sides sorted by edge: sides of one edge are adjacent in the list.
    std::vector<std::pair<std::uint64_t, int>> sides;
    sides.reserve(3 * static_cast<std::size_t>(F));
    for (int f = 0; f < F; ++f)
        for (int k = 0; k < 3; ++k)
            sides.emplace_back(Edge_Key(mesh.facets[3 * f + k], mesh.facets[3 * f + (k + 1) % 3]), f);
    std::sort(sides.begin(), sides.end());

    // Union-find over facets through edges that exactly two facets share; a bubble that touches the surface
    // along an edge (four facets there) stays a group of its own. A group is closed when it holds exactly
    // two sides of every edge it touches.
    std::vector<int> parent(F);
    for (int f = 0; f < F; ++f) parent[f] = f;
    // Shortens the path as it climbs, so repeated lookups stay cheap.
    auto find = [&](int f) {
        while (parent[f] != f) f = parent[f] = parent[parent[f]];
        return f;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end) of each edge's sides
    for (std::size_t a = 0; a < sides.size();) {
        std::size_t b = a;
        while (b < sides.size() && sides[b].first == sides[a].first) ++b;
        runs.emplace_back(a, b);
        if (b - a == 2) {
            const int x = find(sides[a].second), y = find(sides[a + 1].second);
            // The smaller index becomes the parent, so a group's root is its lowest facet.
            if (x != y) parent[std::max(x, y)] = std::min(x, y);
        }
        a = b;
    }
    std::vector<int> size(F, 0);
    // Like size, meaningful only at the index of a group's root.
    std::vector<char> open(F, 0);
    for (int f = 0; f < F; ++f) ++size[find(f)];
    std::vector<int> groups;
    for (const auto& [a, b] : runs) {
        groups.clear();
        for (std::size_t k = a; k < b; ++k) groups.push_back(find(sides[k].second));
        std::sort(groups.begin(), groups.end());
        // Looks at each group's share of the edge separately. Roots {3, 3, 8, 8} leave both groups
        // closed, while {3, 3, 8} marks group 8 as open.
        for (std::size_t g = 0; g < groups.size();) {
            std::size_t h = g;
            while (h < groups.size() && groups[h] == groups[g]) ++h;
            if (h - g != 2) open[groups[g]] = 1;
            g = h;
        }
    }
    // The larger bound wins: 5000 facets at a share of 0.01 give 50, so a minimum of 64 applies,
    // whereas 100000 facets give 1000. A shell of exactly the limit stays.
    const double limit = std::max(static_cast<double>(min_facets), share * F);
    std::vector<char> keep(F, 1);
    for (int f = 0; f < F; ++f) {
        const int root = find(f);
        if (open[root] || size[root] >= limit) continue;
        keep[f] = 0;
        ++counts.shell_facets;
        // Each group has one root, so a removed shell is counted once however many facets it has.
        if (root == f) ++counts.shells;
    }
    Keep_Facets(mesh, keep);
}

void Remove_Degenerate_Facets(TriMesh& mesh, CleanupCounts& counts) {
    if (mesh.num_f == 0) return;
    Vec3d lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
    for (int v = 0; v < mesh.num_v; ++v) {
        const Vec3d p = Vertex_Of(mesh, v);
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const Vec3d d = hi - lo;
    // Relative to the box of all vertices, so the result does not depend on the unit of length.
    // For a diagonal of 10 the smallest area kept lies just above 1e-10.
    const double min_twice_area = 2e-12 * Dot(d, d);
    std::vector<char> keep(mesh.num_f, 1);
    for (int f = 0; f < mesh.num_f; ++f) {
        const int a = mesh.facets[3 * f], b = mesh.facets[3 * f + 1], c = mesh.facets[3 * f + 2];
        // Phrased as the condition for keeping a facet, so that one whose area is NaN is dropped.
        if (a != b && b != c && a != c && Norm(Facet_Cross(mesh, f)) > min_twice_area) continue;
        keep[f] = 0;
        ++counts.degenerate;
    }
    Keep_Facets(mesh, keep);
}

void Flatten_Spikes(TriMesh& mesh, double ratio, int passes, CleanupCounts& counts) {
    // Needs the lists that Compute_Valences fills; if their lengths do not match the vertex count,
    // the mesh is left as it is.
    if (static_cast<int>(mesh.valences.size()) != mesh.num_v ||
        static_cast<int>(mesh.vertex_facets.size()) != mesh.num_v)
        return;
    std::vector<float> next;
    for (int pass = 0; pass < passes; ++pass) {
        // New positions go to a copy while the old ones are read, so the outcome of a pass does
        // not depend on the order of the vertices.
        next = mesh.vertices;
        int moved = 0;
        for (int v = 0; v < mesh.num_v; ++v) {
            const std::vector<int>& ring = mesh.valences[v];
            const std::vector<int>& around = mesh.vertex_facets[v];
            if (ring.size() < 3) continue;
            const Vec3d p = Vertex_Of(mesh, v);
            Vec3d centroid = {0.0, 0.0, 0.0};
            double edge = 0.0;
            for (int j : ring) {
                const Vec3d q = Vertex_Of(mesh, j);
                centroid = centroid + q;
                edge += Norm(q - p);
            }
            centroid = (1.0 / static_cast<double>(ring.size())) * centroid;
            edge /= static_cast<double>(ring.size());
            // The quotient is near 0 for a vertex amid its neighbours and nears 1 for a long
            // needle. Over a ring of radius 1, a height of 1 gives 1 / 1.414 = 0.707 and passes a
            // ratio of 0.7, while a height of 0.9 gives 0.67 and does not.
            if (!(Norm(p - centroid) > ratio * edge)) continue;
            // Every edge of the fan must have two facets (no border), and some two facets that share an edge
            // at v must fold onto each other.
            bool border = false, folded = false;
            for (int j : ring) {
                int first = -1, second = -1, sides = 0;
                for (int f : around) {
                    const int* c = &mesh.facets[3 * static_cast<std::size_t>(f)];
                    if (c[0] != j && c[1] != j && c[2] != j) continue;
                    (sides == 0 ? first : second) = f;
                    ++sides;
                }
                if (sides != 2) {
                    border = true;
                    break;
                }
                const Vec3d n1 = Facet_Cross(mesh, first), n2 = Facet_Cross(mesh, second);
                const double l1 = Norm(n1), l2 = Norm(n2);
                // True when the normals are more than 120 degrees apart. A facet without area has
                // no direction and proves no fold.
                if (l1 > 0.0 && l2 > 0.0 && Dot(n1, n2) < -0.5 * l1 * l2) folded = true;
            }
            if (border || !folded) continue;
            // Only the position changes, so the neighbour lists remain valid for the next pass.
            for (int k = 0; k < 3; ++k)
                next[3 * static_cast<std::size_t>(v) + k] =
                    static_cast<float>(k == 0 ? centroid.x : (k == 1 ? centroid.y : centroid.z));
            ++moved;
        }
        mesh.vertices.swap(next);
        // A vertex moved in two passes counts twice.
        counts.spikes += moved;
        // Without a move the next pass would see the same positions and do nothing either.
        if (moved == 0) break;
    }
}

Status Clean_Up_Mesh(TriMesh& mesh, bool flatten_spikes) {
    CleanupCounts counts;
    if (flatten_spikes) {
        Compute_Valences(mesh);
        Flatten_Spikes(mesh, 0.7, 3, counts);
    }
    // Shells go before degenerate facets: taking a zero-area facet out of a closed bubble would
    // leave edges with a single side, and the bubble would then pass as open and stay.
    Remove_Small_Closed_Shells(mesh, 64, 0.01, counts);
    Remove_Degenerate_Facets(mesh, counts);
    // Comes last because both removals above can leave vertices without a facet. On failure the
    // summary is not printed.
    if (Status st = Remove_Unreferenced_Vertices(mesh); !st) return st;
    std::cout << "clean-up: " << counts.shells << " small closed shells (" << counts.shell_facets
              << " facets) and " << counts.degenerate << " degenerate facets removed";
    if (flatten_spikes) std::cout << ", " << counts.spikes << " spike vertices flattened";
    std::cout << std::endl;
    return Status::Ok();
}
