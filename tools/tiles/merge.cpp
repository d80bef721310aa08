/*
 * Cuts each tile's mesh to its core box, strings the parts together in one vertex and facet list,
 * and closes the seams between them. Merge_Tiles loads the manifest and the meshes and hands them
 * to Merge_Meshes, which clips through Clip_To_Core, gathers open edges on the planes between
 * tiles, matches vertices across each plane, splits edges and welds through Union_Find. Matching
 * only records vertex pairs and split points, so it sees unmoved positions; splitting must follow
 * it, and welding must follow splitting. Planes are recognised by the exact bits of a float
 * coordinate, so clipping, splitting and welding have to reproduce that value exactly.
 */
#include "tools/tiles/merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <numeric>
#include <unordered_map>

#include "common/ply.h"

namespace {

// Gives both directions of an edge the same key by putting the smaller id in the high half: (7, 3)
// and (3, 7) both become 3 << 32 | 7. Ids must not be negative, or the casts would wrap.
uint64_t Edge_Key(int a, int b) {
    const uint32_t lo = static_cast<uint32_t>(std::min(a, b)), hi = static_cast<uint32_t>(std::max(a, b));
    return (uint64_t(lo) << 32) | hi;
}

// Lets a coordinate serve as an exact map key. Values that differ in the last bit are different
// keys, and so are 0.0 and -0.0.
uint32_t Float_Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Cuts the mesh at the plane x[axis] = c, keeping the side below (keep_below) or above it. Facets lying in
// the plane stay when keep_flat.
void Clip_Plane(TriMesh& m, int axis, float c, bool keep_below, bool keep_flat, float eps) {
    std::vector<float>& V = m.vertices;
    const int nv = static_cast<int>(V.size() / 3);
    // Covers the vertices present on entry. Vertices that cut_vertex appends have no entry and
    // need none, since the facet loop reads the old facet list, which cannot name them.
    std::vector<signed char> side(nv);
    for (int i = 0; i < nv; ++i) {
        float& x = V[3 * i + axis];
        // Snapping comes before the side is decided: a vertex within eps counts as on the plane,
        // which avoids sliver facets beside the cut, and it takes the exact bits of c, which the
        // later plane lookup in Merge_Meshes needs.
        if (std::fabs(x - c) <= eps) x = c;
        const int s = x < c ? -1 : (x > c ? 1 : 0);
        side[i] = static_cast<signed char>(keep_below ? s : -s);  // -1: kept side
    }
    // Remembers the new vertex of each cut edge. Two facets that share an edge get the same
    // vertex, so the cut opens no crack inside the tile.
    std::unordered_map<uint64_t, int> cut;
    auto cut_vertex = [&](int p, int q) {
        const uint64_t key = Edge_Key(p, q);
        const auto it = cut.find(key);
        if (it != cut.end()) return it->second;
        // Interpolating from the lower id to the higher makes the rounding independent of the
        // direction in which the first facet runs along the edge.
        const int lo = std::min(p, q), hi = std::max(p, q);
        const double dl = double(V[3 * lo + axis]) - c, dh = double(V[3 * hi + axis]) - c;
        // The ends lie strictly on opposite sides, so the divisor cannot be zero. With dl = -1 and
        // dh = 3, t = -1 / -4 = 0.25, a quarter of the way from lo to hi.
        const double t = dl / (dl - dh);
        const int id = static_cast<int>(V.size() / 3);
        // The coordinate along axis is written as c itself, because an interpolated one could miss
        // the plane by a rounding error.
        for (int a = 0; a < 3; ++a)
            V.push_back(a == axis ? c : static_cast<float>(V[3 * lo + a] + t * (double(V[3 * hi + a]) - V[3 * lo + a])));
        cut.emplace(key, id);
        return id;
    };
    std::vector<int> kept;
    kept.reserve(m.facets.size());
    for (size_t f = 0; f + 2 < m.facets.size(); f += 3) {
        const int v[3] = {m.facets[f], m.facets[f + 1], m.facets[f + 2]};
        const int s[3] = {side[v[0]], side[v[1]], side[v[2]]};
        if (s[0] <= 0 && s[1] <= 0 && s[2] <= 0) {
            // A facet wholly in the plane would pass for either side. The flag lets one of the two
            // tiles that meet here keep it, so it is neither lost nor doubled.
            if (s[0] == 0 && s[1] == 0 && s[2] == 0 && !keep_flat) continue;
            kept.insert(kept.end(), v, v + 3);
            continue;
        }
        // No corner is strictly on the kept side: the facet lies beyond the plane and at most
        // touches it with a corner or an edge.
        if (s[0] >= 0 && s[1] >= 0 && s[2] >= 0) continue;
        // Walks the corners in order and inserts a cut vertex wherever an edge changes side. Sides
        // (-1, 1, 1) give a corner and two cut vertices, a triangle; (-1, -1, 1) give two corners
        // and two cut vertices, the largest case, which fills the four places.
        int poly[4], n = 0;
        for (int k = 0; k < 3; ++k) {
            const int p = v[k], q = v[(k + 1) % 3];
            const int sp = s[k], sq = s[(k + 1) % 3];
            if (sp <= 0) poly[n++] = p;
            if ((sp < 0 && sq > 0) || (sp > 0 && sq < 0)) poly[n++] = cut_vertex(p, q);
        }
        // Fans the polygon from its first vertex; the order of the walk is kept, so the pieces
        // turn the same way as the facet they replace.
        for (int j = 1; j + 1 < n; ++j) kept.insert(kept.end(), {poly[0], poly[j], poly[j + 1]});
    }
    // Vertices of dropped facets stay in the list. Merge_Meshes removes unused vertices once, at
    // its end.
    m.facets.swap(kept);
    m.num_v = static_cast<int>(V.size() / 3);
    m.num_f = static_cast<int>(m.facets.size() / 3);
}

// A face plane between tiles: axis and value.
struct Plane {
    int axis;
    float value;
};

// An open edge lying on a plane between tiles. An edge on the line where two such planes cross
// gets one entry for each plane, so that it can be matched on both.
struct SeamEdge {
    int u, w;   // global vertex ids, as the edge runs in its facet
    int facet;  // the one facet that holds it
    int plane;
    int side;   // 0: the tile lies below the plane, 1: above
};

// Groups vertices to be welded. The root of a group is its lowest id, because Join hangs the
// larger root under the smaller one; Merge_Meshes relies on this when it keeps the root as the
// welded vertex.
class Union_Find {
  public:
    explicit Union_Find(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
    // Shortens the path on the way up by pointing each visited vertex at its grandparent, so
    // repeated lookups get cheaper without changing the root.
    int Find(int x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void Join(int a, int b) {
        a = Find(a);
        b = Find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

  private:
    std::vector<int> parent_;
};

// Distance from p to segment a-b in the plane's two other coordinates, with the parameter of the nearest
// point.
double Segment_Distance(const double p[2], const double a[2], const double b[2], double& t) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    // A segment of no length takes t = 0 and measures the distance to a. Clamping makes an end the
    // nearest point when p lies past it: p = (5, 1) against (0, 0)-(4, 0) gives t = 20 / 16,
    // clamped to 1, and the distance sqrt(2).
    t = len2 > 0 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = a[0] + t * dx - p[0], ey = a[1] + t * dy - p[1];
    return std::sqrt(ex * ex + ey * ey);
}

// Records a place on a seam edge, with t running from 0 at the edge's u to 1 at its w.
struct Split_Point {
    double t;
    int vertex;  // the vertex of the other side that lands here
};

}  // namespace

// Applies up to six cuts one after another, each to the result of the last. A facet across two
// faces of the core is therefore cut twice, and its second cut can start from vertices made by the
// first.
void Clip_To_Core(TriMesh& mesh, const Box& core, const Box& scene_box, float eps) {
    for (int a = 0; a < 3; ++a) {
        // A min face keeps what is above it and gives up facets lying in it, while a max face
        // keeps them. The two calls must stay opposite in this, or a flat facet would appear in
        // both tiles or in neither.
        if (core.min[a] > scene_box.min[a])
            Clip_Plane(mesh, a, static_cast<float>(core.min[a]), false, false, eps);
        if (core.max[a] < scene_box.max[a])
            Clip_Plane(mesh, a, static_cast<float>(core.max[a]), true, true, eps);
    }
}

// Entry k of meshes belongs to entry k of cores, so both lists need the same length. Earlier
// contents of out and fig are discarded; the input meshes are not changed.
void Merge_Meshes(const std::vector<Box>& cores, const std::vector<const TriMesh*>& meshes, const Box& scene_box,
                  const MergeOptions& options, TriMesh& out, SeamFigures& fig) {
    fig = SeamFigures();
    const double diagonal = std::sqrt(std::pow(scene_box.max.x - scene_box.min.x, 2) +
                                      std::pow(scene_box.max.y - scene_box.min.y, 2) +
                                      std::pow(scene_box.max.z - scene_box.min.z, 2));
    // The snapping distance grows with the scene: a diagonal of 1000 gives 0.001.
    const float eps = static_cast<float>(1e-6 * diagonal);

    // Face planes between tiles, numbered in the order met.
    std::vector<Plane> planes;
    // Keyed by axis and exact float bits. Two tiles that share a face get one plane only if their
    // box values convert to the same float.
    std::map<std::pair<int, uint32_t>, int> plane_of;
    auto plane_id = [&](int axis, float value) {
        const auto key = std::make_pair(axis, Float_Bits(value));
        const auto it = plane_of.find(key);
        if (it != plane_of.end()) return it->second;
        planes.push_back({axis, value});
        plane_of.emplace(key, static_cast<int>(planes.size()) - 1);
        return static_cast<int>(planes.size()) - 1;
    };
    // Numbering the planes of every core up front, missing tiles included, fixes the ids and the
    // count of tile faces before any mesh is read.
    for (const Box& c : cores)
        for (int a = 0; a < 3; ++a) {
            if (c.min[a] > scene_box.min[a]) plane_id(a, static_cast<float>(c.min[a]));
            if (c.max[a] < scene_box.max[a]) plane_id(a, static_cast<float>(c.max[a]));
        }
    fig.tile_faces = static_cast<int>(planes.size());

    // The tiles' parts, one after another in one vertex and facet list.
    std::vector<float> V;
    std::vector<int> F;
    std::vector<std::array<int, 6>> faces_of_tile(cores.size());  // plane id per face of the core, -1 outside
    for (size_t k = 0; k < cores.size(); ++k) {
        for (int a = 0; a < 3; ++a) {
            const Box& c = cores[k];
            faces_of_tile[k][a] =
                c.min[a] > scene_box.min[a] ? plane_id(a, static_cast<float>(c.min[a])) : -1;
            faces_of_tile[k][a + 3] =
                c.max[a] < scene_box.max[a] ? plane_id(a, static_cast<float>(c.max[a])) : -1;
        }
        if (!meshes[k]) {
            ++fig.tiles_missing;
            continue;
        }
        ++fig.tiles_merged;
        // Works on a copy, since clipping edits its mesh in place. The lists are set to exactly
        // the lengths that num_v and num_f state, so that the offsets below fit.
        TriMesh part;
        part.vertices = meshes[k]->vertices;
        part.facets = meshes[k]->facets;
        part.vertices.resize(3 * size_t(meshes[k]->num_v));
        part.facets.resize(3 * size_t(meshes[k]->num_f));
        Clip_To_Core(part, cores[k], scene_box, eps);
        // Must be taken before the part is appended: with 100 vertices already in V, the part's
        // vertex 5 becomes 105.
        const int base = static_cast<int>(V.size() / 3);
        V.insert(V.end(), part.vertices.begin(), part.vertices.end());
        for (const int i : part.facets) F.push_back(base + i);
    }

    // Which tile's core holds a point (the first one), -1 outside every core.
    auto tile_at = [&](const double p[3]) {
        for (size_t k = 0; k < cores.size(); ++k)
            if (cores[k].Contains({p[0], p[1], p[2]})) return static_cast<int>(k);
        return -1;
    };
    // Whether the open edge u-w of facet f, lying on plane p, faces a tile that has a mesh.
    const double step = 1e-4 * diagonal;
    // Takes the lists as parameters because it serves both the parts before welding and the
    // finished mesh after it.
    auto faces_present_tile = [&](const std::vector<float>& Vx, const std::vector<int>& Fx, int f, int u, int w,
                                  int p) {
        const int axis = planes[p].axis;
        const double c = planes[p].value;
        double centroid = 0.0;
        for (int k = 0; k < 3; ++k) centroid += Vx[3 * size_t(Fx[3 * f + k]) + axis] / 3.0;
        double m[3];
        for (int a = 0; a < 3; ++a) m[a] = 0.5 * (double(Vx[3 * size_t(u) + a]) + Vx[3 * size_t(w) + a]);
        // Moves the edge's midpoint to the side away from its facet: with c = 10, step = 0.01 and
        // a centroid at 9.7 the probe sits at 10.01. A centroid on the plane counts as below, in
        // line with the tile that keeps flat facets.
        m[axis] = centroid <= c ? c + step : c - step;
        // An edge whose probe falls outside every core, or in a tile without a mesh, is a true
        // border and is not counted as a seam.
        const int k = tile_at(m);
        return k >= 0 && meshes[k] != nullptr;
    };
    // The planes a vertex lies on.
    auto planes_of_vertex = [&](const std::vector<float>& Vx, int v, int found[3]) {
        int n = 0;
        for (int a = 0; a < 3; ++a) {
            const auto it = plane_of.find({a, Float_Bits(Vx[3 * size_t(v) + a])});
            if (it != plane_of.end()) found[n++] = it->second;
        }
        return n;
    };
    // Open edges (used by one facet) of a facet list, each with its facet, in facet order.
    auto open_edges = [](const std::vector<int>& Fx, long long* edge_count) {
        std::unordered_map<uint64_t, int> uses;
        uses.reserve(Fx.size());
        for (size_t i = 0; i < Fx.size(); i += 3)
            for (int k = 0; k < 3; ++k) ++uses[Edge_Key(Fx[i + k], Fx[i + (k + 1) % 3])];
        if (edge_count) *edge_count = static_cast<long long>(uses.size());
        std::vector<std::array<int, 3>> open;  // u, w, facet
        for (size_t i = 0; i < Fx.size(); i += 3)
            for (int k = 0; k < 3; ++k) {
                const int u = Fx[i + k], w = Fx[i + (k + 1) % 3];
                if (uses[Edge_Key(u, w)] == 1) open.push_back({u, w, static_cast<int>(i / 3)});
            }
        return open;
    };

    // Open edges on tile faces: both ends on the same plane, the facet on one side of it.
    std::vector<SeamEdge> seam;
    // Pairs the planes of both ends and keeps those in common; an edge that merely starts on a
    // plane is not a seam edge.
    for (const auto& [u, w, f] : open_edges(F, nullptr)) {
        int pu[3], pw[3];
        const int nu = planes_of_vertex(V, u, pu), nw = planes_of_vertex(V, w, pw);
        for (int i = 0; i < nu; ++i)
            for (int j = 0; j < nw; ++j) {
                if (pu[i] != pw[j]) continue;
                const int p = pu[i];
                double centroid = 0.0;
                for (int k = 0; k < 3; ++k) centroid += V[3 * size_t(F[3 * f + k]) + planes[p].axis] / 3.0;
                seam.push_back({u, w, f, p, centroid <= planes[p].value ? 0 : 1});
                if (faces_present_tile(V, F, f, u, w, p)) ++fig.open_edges_before;
            }
    }
    double tol = options.tolerance;
    // Without a usable tolerance the scale comes from the seam itself. With no seam edges tol
    // stays as it is, and the matching below is skipped.
    if (!(tol > 0.0) && !seam.empty()) {
        std::vector<double> lengths;
        for (const SeamEdge& e : seam) {
            double d2 = 0.0;
            for (int a = 0; a < 3; ++a) d2 += std::pow(double(V[3 * size_t(e.u) + a]) - V[3 * size_t(e.w) + a], 2);
            lengths.push_back(std::sqrt(d2));
        }
        // Places the middle element without sorting everything. For an even count this is the
        // upper of the two middle lengths: of four, the third smallest.
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
        tol = lengths[lengths.size() / 2];
    }
    fig.tolerance = tol > 0.0 ? tol : 0.0;

    // Matches of each seam vertex with the other side's open edges on its plane.
    std::vector<std::pair<int, int>> joins;               // vertex pairs to weld
    // Ordered by seam index, so that the vertices made by splitting are appended in the same order
    // on each run.
    std::map<int, std::vector<Split_Point>> splits;       // seam edge index -> points where it is split
    {
        std::vector<char> is_seam_vertex(V.size() / 3, 0);
        for (const SeamEdge& e : seam) is_seam_vertex[e.u] = is_seam_vertex[e.w] = 1;
        fig.seam_vertices = std::count(is_seam_vertex.begin(), is_seam_vertex.end(), 1);
    }
    if (tol > 0.0) {
        for (size_t p = 0; p < planes.size(); ++p) {
            // The two coordinates that vary within the plane; matching is done in these alone. For
            // axis 1 they are axes 2 and 0.
            const int axis = planes[p].axis, b0 = (axis + 1) % 3, b1 = (axis + 2) % 3;
            auto coords = [&](int v, double out[2]) {
                out[0] = V[3 * size_t(v) + b0];
                out[1] = V[3 * size_t(v) + b1];
            };
            // Both sides take a turn: the vertices of one are matched with the edges of the other,
            // then the reverse. One direction alone would leave vertices of the second side
            // without a partner.
            for (int side = 0; side < 2; ++side) {
                // The other side's edges in a grid of cells of the tolerance's size.
                std::vector<int> others;
                for (size_t i = 0; i < seam.size(); ++i)
                    if (seam[i].plane == int(p) && seam[i].side != side) others.push_back(static_cast<int>(i));
                if (others.empty()) continue;
                std::unordered_map<uint64_t, std::vector<int>> grid;
                // Rounds down rather than towards zero, so that -0.2 and 0.2 land in different
                // cells.
                auto cell = [&](double x) { return static_cast<int64_t>(std::floor(x / tol)); };
                // Keeps 32 bits of each index, so far apart cells can share a key. That only adds
                // candidates, which the distance test below rejects.
                auto cell_key = [](int64_t i, int64_t j) { return (uint64_t(i) << 32) ^ uint64_t(uint32_t(j)); };
                for (const int i : others) {
                    double a[2], b[2];
                    coords(seam[i].u, a);
                    coords(seam[i].w, b);
                    // The edge's box is widened by the tolerance on all sides. A point within
                    // reach of the edge then falls into a cell that lists it, and the lookup below
                    // needs the vertex's own cell only.
                    const int64_t i0 = cell(std::min(a[0], b[0]) - tol), i1 = cell(std::max(a[0], b[0]) + tol);
                    const int64_t j0 = cell(std::min(a[1], b[1]) - tol), j1 = cell(std::max(a[1], b[1]) + tol);
                    // Keeps one long edge from filling the grid. Such an edge takes no matches
                    // from the other side, though its own ends are still matched in the other
                    // turn.
                    if ((i1 - i0 + 1) * (j1 - j0 + 1) > 4096) continue;  // far longer than the tolerance
                    for (int64_t x = i0; x <= i1; ++x)
                        for (int64_t y = j0; y <= j1; ++y) grid[cell_key(x, y)].push_back(i);
                }
                // This side's vertices, each once, in vertex order.
                std::vector<int> mine;
                for (const SeamEdge& e : seam)
                    if (e.plane == int(p) && e.side == side) mine.insert(mine.end(), {e.u, e.w});
                std::sort(mine.begin(), mine.end());
                mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
                for (const int v : mine) {
                    double q[2];
                    coords(v, q);
                    const auto it = grid.find(cell_key(cell(q[0]), cell(q[1])));
                    if (it == grid.end()) continue;
                    int best = -1;
                    double best_d = tol, best_t = 0.0;
                    for (const int i : it->second) {
                        double a[2], b[2], t;
                        coords(seam[i].u, a);
                        coords(seam[i].w, b);
                        const double d = Segment_Distance(q, a, b, t);
                        // The search starts at the tolerance, so a vertex exactly that far away
                        // stays unmatched. Of equally near edges the lowest index wins, whatever
                        // the order of the cell's list.
                        if (d < best_d || (d == best_d && best >= 0 && i < best)) {
                            best = i;
                            best_d = d;
                            best_t = t;
                        }
                    }
                    if (best < 0) continue;
                    const SeamEdge& e = seam[best];
                    double a[2], b[2];
                    coords(e.u, a);
                    coords(e.w, b);
                    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
                    // Close to an end the vertex is welded to that end, as a split there would
                    // leave a tiny facet. With tol = 0.4 and len = 1 the limit is 0.1: t = 0.08
                    // joins u, t = 0.95 joins w and t = 0.5 splits the edge. An edge with no
                    // length in the plane has t = 0 and joins u.
                    const double snap = 0.25 * std::min(tol, len);
                    if (best_t * len <= snap && best_t <= 0.5)
                        joins.push_back({v, e.u});
                    else if ((1.0 - best_t) * len <= snap)
                        joins.push_back({v, e.w});
                    else
                        splits[best].push_back({best_t, v});
                }
            }
        }
    }

    // Split the matched edges and their facets; each split point becomes a vertex welded to its match.
    std::map<int, std::vector<std::pair<int, std::vector<int>>>> facet_inserts;  // facet -> (seam edge, new ids)
    for (auto& [edge, points] : splits) {
        // Orders the points from u to w, which both the merging of close points and the polygon
        // below depend on; the vertex id settles ties.
        std::sort(points.begin(), points.end(),
                  [](const Split_Point& x, const Split_Point& y) { return x.t != y.t ? x.t < y.t : x.vertex < y.vertex; });
        const SeamEdge& e = seam[edge];
        double len2 = 0.0;
        for (int a = 0; a < 3; ++a) len2 += std::pow(double(V[3 * size_t(e.w) + a]) - V[3 * size_t(e.u) + a], 2);
        const double snap = 0.25 * std::min(tol, std::sqrt(len2));
        std::vector<int> ids;
        double last_t = -1.0;
        for (const Split_Point& sp : points) {
            // Compares with the last vertex made, not the last point seen. With length 1 and a
            // limit of 0.1, points at 0.30, 0.36 and 0.45 make two vertices: 0.36 joins the one at
            // 0.30, and 0.45 makes its own.
            if (!ids.empty() && (sp.t - last_t) * std::sqrt(len2) <= snap) {
                joins.push_back({sp.vertex, ids.back()});
                continue;
            }
            // Both ends hold the plane's value in its axis, so their difference there is zero and
            // the new vertex lies exactly on the plane too.
            const int id = static_cast<int>(V.size() / 3);
            for (int a = 0; a < 3; ++a)
                V.push_back(static_cast<float>(V[3 * size_t(e.u) + a] +
                                               sp.t * (double(V[3 * size_t(e.w) + a]) - V[3 * size_t(e.u) + a])));
            ids.push_back(id);
            joins.push_back({sp.vertex, id});
            last_t = sp.t;
        }
        facet_inserts[e.facet].push_back({edge, ids});
    }
    // F itself stays untouched, because the seam entries refer to its facets by number;
    // replacements gather in added.
    std::vector<char> replaced(F.size() / 3, 0);
    std::vector<int> added;
    for (const auto& [f, inserts] : facet_inserts) {
        replaced[f] = 1;
        const int c[3] = {F[3 * size_t(f)], F[3 * size_t(f) + 1], F[3 * size_t(f) + 2]};
        // The facet's outline with the new vertices placed between its corners. The ids run from u
        // to w, so a side walked the other way takes them in reverse.
        std::vector<int> polygon;
        int split_sides = 0;
        int split_side = -1;
        for (int k = 0; k < 3; ++k) {
            polygon.push_back(c[k]);
            const int u = c[k], w = c[(k + 1) % 3];
            for (const auto& [edge, ids] : inserts) {
                if (seam[edge].u == u && seam[edge].w == w) {
                    polygon.insert(polygon.end(), ids.begin(), ids.end());
                } else if (seam[edge].u == w && seam[edge].w == u) {
                    polygon.insert(polygon.end(), ids.rbegin(), ids.rend());
                } else {
                    continue;
                }
                ++split_sides;
                split_side = k;
            }
        }
        const int n = static_cast<int>(polygon.size());
        if (split_sides == 1) {
            // A fan from the corner opposite the split side.
            const int apex = c[(split_side + 2) % 3];
            const int start = static_cast<int>(std::find(polygon.begin(), polygon.end(), c[split_side]) - polygon.begin());
            const int end = static_cast<int>(std::find(polygon.begin(), polygon.end(), c[(split_side + 1) % 3]) - polygon.begin());
            // With corners 10, 11, 12 and side 10-11 split by 20 and 21, the facets are (10, 20,
            // 12), (20, 21, 12) and (21, 11, 12). The modulo is needed for the side from the last
            // corner back to the first.
            for (int i = start; i != end; i = (i + 1) % n) added.insert(added.end(), {polygon[i], polygon[(i + 1) % n], apex});
        } else {
            // A fan around the facet's centroid.
            const int centre = static_cast<int>(V.size() / 3);
            for (int a = 0; a < 3; ++a)
                V.push_back(static_cast<float>((double(V[3 * size_t(c[0]) + a]) + V[3 * size_t(c[1]) + a] +
                                                V[3 * size_t(c[2]) + a]) / 3.0));
            for (int i = 0; i < n; ++i) added.insert(added.end(), {polygon[i], polygon[(i + 1) % n], centre});
        }
    }

    // Weld: each group of matched vertices becomes its lowest vertex, at the group's mean position.
    const int nv = static_cast<int>(V.size() / 3);
    Union_Find groups(nv);
    for (const auto& [a, b] : joins) groups.Join(a, b);
    std::vector<double> sum(3 * size_t(nv), 0.0);
    std::vector<int> members(nv, 0);
    for (int v = 0; v < nv; ++v) {
        const int r = groups.Find(v);
        for (int a = 0; a < 3; ++a) sum[3 * size_t(r) + a] += V[3 * size_t(v) + a];
        ++members[r];
    }
    // Counts were gathered at the roots, so only a root can exceed one, and only its position is
    // rewritten. A group of three adds two to the welded count. Where its members share a plane,
    // their mean is that plane's value again.
    for (int v = 0; v < nv; ++v)
        if (members[v] > 1) {
            fig.vertices_welded += members[v] - 1;
            for (int a = 0; a < 3; ++a) V[3 * size_t(v) + a] = static_cast<float>(sum[3 * size_t(v) + a] / members[v]);
        }

    // The facets: kept ones in order, then the split ones; collapsed facets and facet pairs that welding laid
    // on top of each other are dropped.
    std::vector<int> facets;
    facets.reserve(F.size() + added.size());
    // Replaces corners by their group's root. A facet with two corners in one group has collapsed
    // to a line or a point and is left out.
    auto push = [&](int a, int b, int c) {
        a = groups.Find(a);
        b = groups.Find(b);
        c = groups.Find(c);
        if (a != b && b != c && c != a) facets.insert(facets.end(), {a, b, c});
    };
    for (size_t f = 0; f < F.size() / 3; ++f)
        if (!replaced[f]) push(F[3 * f], F[3 * f + 1], F[3 * f + 2]);
    for (size_t i = 0; i < added.size(); i += 3) push(added[i], added[i + 1], added[i + 2]);
    {
        std::map<std::array<int, 3>, std::vector<int>> by_corners;
        for (size_t f = 0; f < facets.size() / 3; ++f) {
            std::array<int, 3> k = {facets[3 * f], facets[3 * f + 1], facets[3 * f + 2]};
            std::sort(k.begin(), k.end());
            by_corners[k].push_back(static_cast<int>(f));
        }
        std::vector<char> drop(facets.size() / 3, 0);
        // Two facets on the same corners: the same turn is a double layer (the first stays), opposite turns
        // a fin of no volume (both go).
        auto same_turn = [&](int f, int g) {
            for (int r = 0; r < 3; ++r)
                if (facets[3 * g] == facets[3 * f + r] && facets[3 * g + 1] == facets[3 * f + (r + 1) % 3])
                    return true;
            return false;
        };
        for (const auto& [corners, list] : by_corners) {
            if (list.size() < 2) continue;
            // The lists hold facet numbers in ascending order, so the survivor is the earlier
            // facet. Three or more facets on the same corners are all dropped.
            const bool keep_first = list.size() == 2 && same_turn(list[0], list[1]);
            for (size_t i = keep_first ? 1 : 0; i < list.size(); ++i) drop[list[i]] = 1;
        }
        std::vector<int> kept;
        kept.reserve(facets.size());
        for (size_t f = 0; f < facets.size() / 3; ++f)
            if (!drop[f]) kept.insert(kept.end(), facets.begin() + 3 * f, facets.begin() + 3 * f + 3);
        facets.swap(kept);
    }

    // Drop vertices no facet uses, keeping the order of the others.
    std::vector<int> index(nv, -1);
    out = TriMesh();
    for (int& v : facets) {
        if (index[v] < 0) index[v] = 0;
    }
    int next = 0;
    for (int v = 0; v < nv; ++v)
        if (index[v] == 0) {
            index[v] = next++;
            out.vertices.insert(out.vertices.end(), V.begin() + 3 * size_t(v), V.begin() + 3 * size_t(v) + 3);
        }
    for (int& v : facets) v = index[v];
    out.facets = std::move(facets);
    out.num_v = next;
    out.num_f = static_cast<int>(out.facets.size() / 3);
    out.vertex_colors.assign(3 * size_t(out.num_v), 0);
    out.vertex_infos.assign(out.num_v, VertexInfo());

    // Counts again on the finished mesh, whose vertices still carry exact plane values where the
    // seam kept them. An edge on two planes is counted once.
    for (const auto& [u, w, f] : open_edges(out.facets, &fig.edges)) {
        int pu[3], pw[3];
        const int nu = planes_of_vertex(out.vertices, u, pu), nw = planes_of_vertex(out.vertices, w, pw);
        bool counted = false;
        for (int i = 0; i < nu && !counted; ++i)
            for (int j = 0; j < nw && !counted; ++j)
                if (pu[i] == pw[j] && faces_present_tile(out.vertices, out.facets, f, u, w, pu[i])) counted = true;
        fig.open_edges += counted;
    }
}

Status Merge_Tiles(const std::string& manifest_path, const std::string& out_path, const MergeOptions& options) {
    namespace fs = std::filesystem;
    Manifest m;
    if (Status st = Read_Manifest(manifest_path, m); !st) {
        std::cout << st.message << std::endl;
        return st;
    }
    const fs::path folder = fs::path(manifest_path).parent_path();
    // Sized once and not resized afterwards, as present keeps pointers to its elements.
    std::vector<TriMesh> meshes(m.tiles.size());
    std::vector<const TriMesh*> present(m.tiles.size(), nullptr);
    std::vector<Box> cores;
    std::vector<std::string> missing;
    for (size_t k = 0; k < m.tiles.size(); ++k) {
        const TileRecord& t = m.tiles[k];
        cores.push_back(t.core_box);
        // Mesh paths are taken relative to the manifest's folder, not to the current directory.
        const std::string path = (folder / t.mesh).string();
        std::error_code ec;
        std::string reason;
        // With an error code the check does not throw; a path that cannot be examined is treated
        // as missing.
        if (!fs::exists(path, ec)) {
            reason = "it has no mesh " + path;
        } else if (Status st = Load_PLY(meshes[k], path); !st) {
            // Cuts the seven characters of "Error: ", because the reason is embedded in a line
            // that already begins with them.
            reason = st.message.rfind("Error: ", 0) == 0 ? st.message.substr(7) : st.message;
        } else {
            present[k] = &meshes[k];
            continue;
        }
        missing.push_back("Error: " + t.name + " is missing (" + reason + "): the region " + Box_Text(t.core_box) +
                          " is not in " + out_path);
    }
    // Also true for a manifest without tiles, where both counts are zero.
    if (missing.size() == m.tiles.size()) {
        for (const std::string& line : missing) std::cout << line << std::endl;
        const std::string line = "Error: no tile has a mesh; nothing is written";
        std::cout << line << std::endl;
        return Status::Error(line);
    }
    TriMesh merged;
    SeamFigures fig;
    Merge_Meshes(cores, present, m.box, options, merged, fig);
    std::cout << "tiles_merged " << fig.tiles_merged << "\n"
              << "tiles_missing " << fig.tiles_missing << "\n"
              << "tile_faces " << fig.tile_faces << "\n"
              << "weld_tolerance " << fig.tolerance << (options.tolerance > 0 ? "" : " (median length of the open edges on tile faces)") << "\n"
              << "seam_vertices " << fig.seam_vertices << "\n"
              << "vertices_welded " << fig.vertices_welded << "\n"
              << "open_edges_on_tile_faces_before_welding " << fig.open_edges_before << "\n"
              << "open_edges_on_tile_faces " << fig.open_edges << " of " << fig.edges << " edges ("
              << (fig.edges ? 100.0 * fig.open_edges / fig.edges : 0.0) << " %)\n"
              << "merged mesh: " << merged.num_v << " vertices, " << merged.num_f << " facets" << std::endl;
    if (Status st = Save_PLY(merged, out_path); !st) return st;
    // The merged file has been written by now; the result is still an error, so that a caller
    // notices the gap. It carries the first missing tile's line, while all of them are printed.
    if (!missing.empty()) {
        for (const std::string& line : missing) std::cout << line << std::endl;
        return Status::Error(missing.front());
    }
    return Status::Ok();
}
