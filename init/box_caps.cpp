/*
 * Finds and removes the mesh facets that close the surface along the faces of an axis-aligned box.
 * For both faces of each axis with a positive extent, Open_Box_Face_Caps collects the
 * outward-facing facets whose corners all lie near the face, and Mark_Lids joins them into
 * connected groups and marks the groups backed by enough depths beyond it. The marks of all faces
 * gather in one array, so a facet marked twice counts once. Facets are dropped only after the last
 * face, which keeps facet indices valid until then.
 */
#include "init/box_caps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/camera.h"
#include "common/vec3.h"

namespace {

Vec3d Corner(const TriMesh& mesh, int v) {
    const std::size_t k = 3 * static_cast<std::size_t>(v);
    return {mesh.vertices[k], mesh.vertices[k + 1], mesh.vertices[k + 2]};
}

// World size of one matching pixel at vertex v: its distance from the first camera that saw it over that
// camera's focal length; 0 when it has no usable observation.
double Pixel_Size(const TriMesh& mesh, const std::vector<Camera>& cameras, int v) {
    const std::vector<Proj2D>& seen = mesh.vertex_infos[v].point.proj2d;
    if (seen.empty()) return 0.0;
    const int c = seen.front().camera_idx;
    if (c < 0 || c >= static_cast<int>(cameras.size())) return 0.0;
    const Camera& cam = cameras[c];
    // The longer focal length gives the smaller pixel and so the thinner slab: at distance 10 with
    // f = 2000 a pixel measures 0.005.
    const double f = std::max(cam.fx, cam.fy);
    return f > 0.0 ? Norm(Corner(mesh, v) - Camera_Centre(cam)) / f : 0.0;
}

// Root of a's group in a union-find forest, where a root is its own parent. Each step points an
// entry at its grandparent, which shortens later searches.
int Find(std::vector<int>& parent, int a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
}

// One face of the box: axis, the face's coordinate and the sign of its outward normal.
struct BoxFace {
    int axis = 0;
    double face = 0.0;
    double sign = 1.0;
    double extent = 0.0;
};

// Marks in lid the facets of one face's lids: each group of candidates joined through shared edges that
// touches the face and over which the surface goes on beyond it: the depths beyond the face, within the
// group's reach across it and a slab as thick as the group's, number at least kCapEvidencePerCorner per
// corner of the group. A surface that goes on gives depths from every view that sees it (about ten per
// corner); a surface that ends near the face leaves stray depths only (about one per corner).
void Mark_Lids(const TriMesh& mesh, const BoxFace& bf, const std::vector<int>& candidates,
               const std::vector<char>& touches, const std::vector<double>& gap,
               const std::vector<double>& slab, const std::vector<Vec3d>& beyond, std::vector<char>& lid) {
    // candidates and touches run in parallel and are indexed by position k, as is parent; gap and
    // slab are indexed by vertex, lid by facet.
    const int n = static_cast<int>(candidates.size());
    std::vector<std::pair<std::uint64_t, int>> edges;  // (edge key, candidate position)
    edges.reserve(3 * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const int* f = &mesh.facets[3 * static_cast<std::size_t>(candidates[k])];
        for (int j = 0; j < 3; ++j) {
            // Ordering the two ends gives an edge one key whichever way a facet runs along it: 7
            // to 3 and 3 to 7 both give (3 << 32) | 7.
            const auto a = static_cast<std::uint32_t>(std::min(f[j], f[(j + 1) % 3]));
            const auto b = static_cast<std::uint32_t>(std::max(f[j], f[(j + 1) % 3]));
            edges.push_back({(static_cast<std::uint64_t>(a) << 32) | b, k});
        }
    }
    // Sorting puts equal keys side by side, so comparing neighbours joins all candidates on an
    // edge, even when more than two share it.
    std::sort(edges.begin(), edges.end());
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (std::size_t e = 1; e < edges.size(); ++e)
        if (edges[e].first == edges[e - 1].first)
            parent[Find(parent, edges[e].second)] = Find(parent, edges[e - 1].second);

    const int u = (bf.axis + 1) % 3, w = (bf.axis + 2) % 3;
    for (int root = 0; root < n; ++root) {
        // Each group is handled once, at the position that is its root.
        if (Find(parent, root) != root) continue;
        bool touched = false;
        double lo_u = INFINITY, hi_u = -INFINITY, lo_w = INFINITY, hi_w = -INFINITY, depth = 0.0;
        std::vector<int> corners;
        for (int k = 0; k < n; ++k) {
            if (Find(parent, k) != root) continue;
            touched = touched || touches[k];
            const int* f = &mesh.facets[3 * static_cast<std::size_t>(candidates[k])];
            for (int j = 0; j < 3; ++j) {
                const Vec3d p = Corner(mesh, f[j]);
                lo_u = std::min(lo_u, p[u]);
                hi_u = std::max(hi_u, p[u]);
                lo_w = std::min(lo_w, p[w]);
                hi_w = std::max(hi_w, p[w]);
                // The slab is never below the touch distance, so the depth searched beyond the
                // face stays positive even for a group lying exactly on it.
                depth = std::max({depth, gap[f[j]], slab[f[j]]});
                corners.push_back(f[j]);
            }
        }
        if (!touched) continue;
        std::sort(corners.begin(), corners.end());
        // Corners shared by facets count once: two triangles with a common edge have 4 corners and
        // need 4 * 4 = 16 depths.
        const std::size_t count = std::unique(corners.begin(), corners.end()) - corners.begin();
        std::size_t evidence = 0;
        for (const Vec3d& X : beyond) {
            // Positive beyond the face on either side: for a lower face at 2.0 the sign is -1, and
            // a depth at 1.9 gives 0.1. Points on the face itself do not count.
            const double out = bf.sign * (X[bf.axis] - bf.face);
            const double x = X[u], y = X[w];
            evidence += out > 0.0 && out <= depth && x >= lo_u && x <= hi_u && y >= lo_w && y <= hi_w;
        }
        if (double(evidence) < kCapEvidencePerCorner * double(count)) continue;
        for (int k = 0; k < n; ++k)
            if (Find(parent, k) == root) lid[candidates[k]] = 1;
    }
}

}  // namespace

Status Open_Box_Face_Caps(TriMesh& mesh, const std::vector<Camera>& cameras, const Box3& box,
                          const std::vector<Vec3d>& beyond, int* removed) {
    if (removed) *removed = 0;
    const std::size_t nv = static_cast<std::size_t>(std::max(mesh.num_v, 0));
    // Corner and the loops below index these arrays without bounds checks, so sizes and facet
    // indices are verified first.
    if (mesh.vertices.size() != 3 * nv || mesh.vertex_infos.size() != nv ||
        mesh.facets.size() != 3 * static_cast<std::size_t>(std::max(mesh.num_f, 0)) ||
        std::any_of(mesh.facets.begin(), mesh.facets.end(),
                    [&](int v) { return v < 0 || v >= mesh.num_v; })) {
        const std::string line = "Error: Open_Box_Face_Caps: the mesh's arrays do not match its counts";
        std::cout << line << std::endl;
        return Status::Error(line);
    }
    // Pixel sizes do not depend on the face, so they are computed once for all of them.
    std::vector<double> pixel(nv);
    for (std::size_t v = 0; v < nv; ++v) pixel[v] = Pixel_Size(mesh, cameras, static_cast<int>(v));

    std::vector<char> lid(mesh.num_f, 0);
    std::vector<int> candidates;
    std::vector<char> touches;
    std::vector<double> gap(nv), slab(nv);
    for (int axis = 0; axis < 3; ++axis) {
        BoxFace bf;
        bf.axis = axis;
        bf.extent = box.max[axis] - box.min[axis];
        // Written as a negation so that a NaN extent is skipped like an empty one.
        if (!(bf.extent > 0.0)) continue;
        const double touch = kCapTouchShare * bf.extent;
        for (int side = 0; side < 2; ++side) {
            bf.face = side ? box.max[axis] : box.min[axis];
            bf.sign = side ? 1.0 : -1.0;
            for (std::size_t v = 0; v < nv; ++v) {
                // Distance inward from the face: for an upper face at 10 a vertex at 9.8 gives
                // 0.2, and one past the face gives a negative gap, which passes both limits below.
                gap[v] = bf.sign * (bf.face - Corner(mesh, static_cast<int>(v))[axis]);
                // With an extent of 10, touch is 0.2 and the cap 2.5: a pixel of 0.05 gives a slab
                // of 0.4, a pixel of 1 gives 2.5, and a pixel of 0 falls back to 0.2.
                slab[v] = std::max(std::min(kCapSlabPixels * pixel[v], kCapMaxSlabShare * bf.extent), touch);
            }
            candidates.clear();
            touches.clear();
            for (int f = 0; f < mesh.num_f; ++f) {
                const int* corner = &mesh.facets[3 * static_cast<std::size_t>(f)];
                const Vec3d a = Corner(mesh, corner[0]), b = Corner(mesh, corner[1]),
                            c = Corner(mesh, corner[2]);
                const Vec3d normal = Cross(b - a, c - a);
                const double length = Norm(normal);
                // Scaling the cosine limit by the normal's length avoids a division; facets
                // without area have no direction and are dropped. A cosine of 0.5 allows a tilt of
                // up to 60 degrees.
                if (!(length > 0.0) || bf.sign * normal[axis] < kCapMinCosine * length) continue;
                bool in_slab = true, touching = false;
                for (int j = 0; j < 3 && in_slab; ++j) {
                    in_slab = gap[corner[j]] <= slab[corner[j]];
                    touching = touching || gap[corner[j]] <= touch;
                }
                if (!in_slab) continue;
                candidates.push_back(f);
                touches.push_back(touching);
            }
            // Without a touching facet no group could qualify, so the edge sorting is spared.
            if (std::find(touches.begin(), touches.end(), 1) != touches.end())
                Mark_Lids(mesh, bf, candidates, touches, gap, slab, beyond, lid);
        }
    }
    const int count = static_cast<int>(std::count(lid.begin(), lid.end(), 1));
    if (removed) *removed = count;
    if (count == 0) return Status::Ok();
    // out never runs ahead of f, so moving facets forward in place cannot overwrite one that is
    // still to be read.
    int out = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        if (lid[f]) continue;
        std::copy_n(&mesh.facets[3 * static_cast<std::size_t>(f)], 3,
                    &mesh.facets[3 * static_cast<std::size_t>(out)]);
        ++out;
    }
    mesh.num_f = out;
    mesh.facets.resize(3 * static_cast<std::size_t>(out));
    // Comes after the resize because the adjacency has to describe the remaining facets under
    // their new indices.
    Compute_Valences(mesh);
    std::cout << "opened the surface at the faces of the bounding box: " << count << " facets removed"
              << std::endl;
    return Status::Ok();
}
