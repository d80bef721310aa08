/*
 * Finds the nearest triangle that a ray hits, using a tree of bounding boxes. The constructor
 * copies each triangle as a corner and two edges, Build arranges the facet numbers in order_ into
 * nested ranges, and the copies are then put in that order, so that tris_[i] belongs to facet
 * order_[i]. Cast walks the tree from node 0, with boxes tested in float and triangles in double.
 * It reads only the copies, so later changes to the mesh do not reach it. Intersect_Facet tests
 * one facet straight from the mesh.
 */
#include "tools/synth/raycast.h"

#include <algorithm>
#include <cmath>

namespace synth {

namespace {
constexpr int kLeafSize = 4;
// Bounds the nodes waiting in Cast. An interior node takes one entry off and puts at most two on,
// so a walk needs at most the tree depth plus one: 128 entries serve a depth of 127.
constexpr int kStackSize = 128;
}  // namespace

// Writes hit only on success, so a caller's earlier hit survives a miss.
bool Intersect_Facet(const Mesh& mesh, int f, const V3& o, const V3& d, Hit& hit) {
    double v0[3], e1[3], e2[3];
    const float* p0 = &mesh.vertices[3 * mesh.facets[3 * f]];
    const float* p1 = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
    const float* p2 = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
    for (int a = 0; a < 3; ++a) {
        v0[a] = p0[a];
        e1[a] = double(p1[a]) - double(p0[a]);
        e2[a] = double(p2[a]) - double(p0[a]);
    }
    double t, b1, b2;
    if (!Ray_Triangle(v0, e1, e2, o, d, 1e-9, t, b1, b2)) return false;
    hit.t = t;
    hit.facet = f;
    hit.b1 = b1;
    hit.b2 = b2;
    return true;
}

RayCaster::RayCaster(const Mesh& mesh) {
    const int nf = mesh.num_f();
    order_.resize(nf);
    tris_.resize(nf);
    std::vector<float> centroids(size_t(nf) * 3);
    for (int f = 0; f < nf; ++f) {
        order_[f] = f;
        const float* p0 = &mesh.vertices[3 * mesh.facets[3 * f]];
        const float* p1 = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
        const float* p2 = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
        Tri& t = tris_[f];
        for (int a = 0; a < 3; ++a) {
            t.v0[a] = p0[a];
            t.e1[a] = double(p1[a]) - double(p0[a]);
            t.e2[a] = double(p2[a]) - double(p0[a]);
            centroids[3 * f + a] = (p0[a] + p1[a] + p2[a]) / 3.0f;
        }
    }
    nodes_.reserve(size_t(2 * nf / kLeafSize + 4));
    nodes_.push_back({});
    if (nf > 0) {
        Build(0, 0, nf, centroids);
    } else {
        nodes_[0] = {{1, 1, 1}, {0, 0, 0}, 0, 0};  // empty box: never entered
    }
    // Put the triangles in leaf order so that a leaf reads consecutive memory.
    std::vector<Tri> sorted(nf);
    // Has to follow Build, which looks triangles up by facet number through order_ and so needs
    // tris_ still in facet order.
    for (int i = 0; i < nf; ++i) sorted[i] = tris_[order_[i]];
    tris_.swap(sorted);
}

// Fills node id for the facets in order_[begin, end) and reorders only that range. Two boxes are
// gathered: lo and hi bound the triangles and go into the node, while clo and chi bound the
// centroids and set the bins.
void RayCaster::Build(int id, int begin, int end, const std::vector<float>& centroids) {
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    float clo[3] = {1e30f, 1e30f, 1e30f}, chi[3] = {-1e30f, -1e30f, -1e30f};
    for (int i = begin; i < end; ++i) {
        const Tri& t = tris_[order_[i]];
        for (int a = 0; a < 3; ++a) {
            const double c0 = t.v0[a], c1 = t.v0[a] + t.e1[a], c2 = t.v0[a] + t.e2[a];
            lo[a] = std::min(lo[a], float(std::min({c0, c1, c2})));
            hi[a] = std::max(hi[a], float(std::max({c0, c1, c2})));
            const float c = centroids[3 * order_[i] + a];
            clo[a] = std::min(clo[a], c);
            chi[a] = std::max(chi[a], c);
        }
    }
    for (int a = 0; a < 3; ++a) {
        // Widened a little so that float rounding of the box never cuts a triangle off.
        const float pad = 1e-6f * (1.0f + std::fabs(lo[a]) + std::fabs(hi[a]));
        nodes_[id].lo[a] = lo[a] - pad;
        nodes_[id].hi[a] = hi[a] + pad;
    }
    if (end - begin <= kLeafSize) {
        nodes_[id].first = begin;
        nodes_[id].count = end - begin;
        return;
    }
    // Binned surface-area heuristic: of 16 centroid bins per axis, take the split that minimises
    // area(left) * count(left) + area(right) * count(right); fall back to the median of the longest axis
    // when all centroids fall into one bin.
    constexpr int kBins = 16;
    int best_axis = -1, best_split = 0;
    double best_cost = 1e300;
    for (int a = 0; a < 3; ++a) {
        const float extent = chi[a] - clo[a];
        if (!(extent > 0.0f)) continue;
        float blo[kBins][3], bhi[kBins][3];
        int count[kBins] = {};
        for (int b = 0; b < kBins; ++b)
            for (int k = 0; k < 3; ++k) blo[b][k] = 1e30f, bhi[b][k] = -1e30f;
        for (int i = begin; i < end; ++i) {
            const int f = order_[i];
            // With clo = 0 and an extent of 2, a centroid at 0.5 falls into bin 16 * 0.5 / 2 = 4.
            // The one at chi gives 16 and is clamped to bin 15.
            const int b = std::min(kBins - 1, int(kBins * (centroids[3 * f + a] - clo[a]) / extent));
            ++count[b];
            const Tri& t = tris_[f];
            for (int k = 0; k < 3; ++k) {
                const double c0 = t.v0[k], c1 = t.v0[k] + t.e1[k], c2 = t.v0[k] + t.e2[k];
                blo[b][k] = std::min(blo[b][k], float(std::min({c0, c1, c2})));
                bhi[b][k] = std::max(bhi[b][k], float(std::max({c0, c1, c2})));
            }
        }
        auto area = [](const float l[3], const float h[3]) {
            const double x = h[0] - l[0], y = h[1] - l[1], z = h[2] - l[2];
            // Half the surface area, which is enough to compare costs. A box still at its start
            // values has a negative width and counts as 0.
            return x < 0.0 ? 0.0 : x * y + y * z + z * x;
        };
        double right_area[kBins];
        int right_count[kBins];
        float rl[3] = {1e30f, 1e30f, 1e30f}, rh[3] = {-1e30f, -1e30f, -1e30f};
        int rc = 0;
        // Sweeping from the right first leaves the box area and count of bins b to 15 in
        // right_area[b] and right_count[b], so the second sweep can cost each split at once.
        for (int b = kBins - 1; b > 0; --b) {
            for (int k = 0; k < 3; ++k)
                rl[k] = std::min(rl[k], blo[b][k]), rh[k] = std::max(rh[k], bhi[b][k]);
            rc += count[b];
            right_area[b] = area(rl, rh);
            right_count[b] = rc;
        }
        float ll[3] = {1e30f, 1e30f, 1e30f}, lh[3] = {-1e30f, -1e30f, -1e30f};
        int lc = 0;
        for (int b = 1; b < kBins; ++b) {  // split between bin b - 1 and bin b
            for (int k = 0; k < 3; ++k)
                ll[k] = std::min(ll[k], blo[b - 1][k]), lh[k] = std::max(lh[k], bhi[b - 1][k]);
            lc += count[b - 1];
            // A split with an empty side would hand the whole range to one child, and the
            // recursion would make no progress.
            if (lc == 0 || right_count[b] == 0) continue;
            const double cost = area(ll, lh) * lc + right_area[b] * right_count[b];
            if (cost < best_cost) best_cost = cost, best_axis = a, best_split = b;
        }
    }
    int mid;
    if (best_axis >= 0) {
        const int a = best_axis;
        const float extent = chi[a] - clo[a];
        auto in_left = [&](int f) {
            // Must stay the same formula as in the counting loop; otherwise a facet could land on
            // the side where it was not counted, and a side could end up empty.
            return std::min(kBins - 1, int(kBins * (centroids[3 * f + a] - clo[a]) / extent)) < best_split;
        };
        // Stable partition keeps the order, and so the tree, independent of the standard library.
        mid = int(std::stable_partition(order_.begin() + begin, order_.begin() + end, in_left) -
                  order_.begin());
    } else {
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (chi[a] - clo[a] > chi[axis] - clo[axis]) axis = a;
        mid = (begin + end) / 2;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [&](int x, int y) {
                             const float cx = centroids[3 * x + axis], cy = centroids[3 * y + axis];
                             // Facet numbers break ties, so coinciding centroids still give each
                             // half a fixed set of facets. The range holds more than kLeafSize
                             // facets here, so neither half is empty.
                             return cx < cy || (cx == cy && x < y);
                         });
    }
    const int left = int(nodes_.size());
    // The children sit side by side, so first locates both, and count 0 marks an interior node.
    // Nodes are reached by index because push_back may move the array and leave a reference
    // dangling.
    nodes_[id].first = left;
    nodes_[id].count = 0;
    nodes_.push_back({});
    nodes_.push_back({});
    Build(left, begin, mid, centroids);
    Build(left + 1, mid, end, centroids);
}

// A miss returns Hit as constructed. The upper limit is exclusive, as a hit must be strictly
// nearer than t_best, which starts at t_max.
Hit RayCaster::Cast(const V3& o, const V3& d, double t_min, double t_max) const {
    Hit best;
    double t_best = t_max;
    const float ox = float(o.x), oy = float(o.y), oz = float(o.z);
    // A zero direction component would give 0 * inf = NaN in the slab test; a tiny one gives huge finite
    // slab distances with the right signs instead.
    auto inverse = [](double c) {
        return float(1.0 / (std::fabs(c) < 1e-20 ? (c < 0.0 ? -1e-20 : 1e-20) : c));
    };
    const float ix = inverse(d.x), iy = inverse(d.y), iz = inverse(d.z);
    auto enter = [&](const Node& n, float& t_enter) {
        float t0 = (n.lo[0] - ox) * ix, t1 = (n.hi[0] - ox) * ix;
        // Sorting the two plane distances handles either sign of direction. The ray is inside the
        // box from the latest entry tn to the earliest exit tf; a negative tn with tf >= 0 means
        // that the origin is inside or on the box.
        float tn = std::min(t0, t1), tf = std::max(t0, t1);
        t0 = (n.lo[1] - oy) * iy;
        t1 = (n.hi[1] - oy) * iy;
        tn = std::max(tn, std::min(t0, t1));
        tf = std::min(tf, std::max(t0, t1));
        t0 = (n.lo[2] - oz) * iz;
        t1 = (n.hi[2] - oz) * iz;
        tn = std::max(tn, std::min(t0, t1));
        tf = std::min(tf, std::max(t0, t1));
        t_enter = tn;
        return tf >= tn && tf >= 0.0f;
    };
    struct Entry {
        int node;
        float t;
    };
    Entry stack[kStackSize];
    int sp = 0;
    float t_root;
    if (!enter(nodes_[0], t_root)) return best;
    stack[sp++] = {0, t_root};
    while (sp > 0) {
        const Entry e = stack[--sp];
        // This also drops boxes beyond t_max. The slack allows for float rounding in e.t: with
        // t_best = 10, a box is skipped only past 10.000011.
        if (double(e.t) > t_best * (1.0 + 1e-6) + 1e-6) continue;  // a nearer hit was found meanwhile
        const Node& n = nodes_[e.node];
        if (n.count > 0) {
            for (int i = n.first; i < n.first + n.count; ++i) {
                const Tri& tr = tris_[i];
                double t, b1, b2;
                if (!Ray_Triangle(tr.v0, tr.e1, tr.e2, o, d, t_min, t, b1, b2)) continue;
                if (t < t_best) {
                    t_best = t;
                    best.t = t;
                    best.facet = order_[i];
                    best.b1 = b1;
                    best.b2 = b2;
                }
            }
        } else {
            // Visit the nearer child first: push it last.
            float ta, tb;
            // Only boxes that the ray enters take a stack entry. A hit in the nearer one lowers
            // t_best, which can discard the other when it is popped.
            const bool ha = enter(nodes_[n.first], ta), hb = enter(nodes_[n.first + 1], tb);
            if (ha && hb) {
                if (ta <= tb) {
                    stack[sp++] = {n.first + 1, tb};
                    stack[sp++] = {n.first, ta};
                } else {
                    stack[sp++] = {n.first, ta};
                    stack[sp++] = {n.first + 1, tb};
                }
            } else if (ha) {
                stack[sp++] = {n.first, ta};
            } else if (hb) {
                stack[sp++] = {n.first + 1, tb};
            }
        }
    }
    return best;
}

}  // namespace synth
