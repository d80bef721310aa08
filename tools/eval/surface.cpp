/*
 * Turns an indexed mesh into separate triangles, spreads repeatable samples over them by area, and
 * answers nearest-point and line-of-sight queries on them. The tree is built once by halving the
 * triangle list at the median along one axis, with a bounding box for each node. Both queries then
 * walk it with an explicit stack, using the boxes to skip subtrees that cannot change the answer.
 * They read the tree without modifying it, so several threads may query one tree at once.
 */
#include "tools/eval/surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace eval {

namespace {

// The SplitMix64 step: neighbouring inputs such as sample indices 0, 1, 2 come out as unrelated
// 64-bit values.
uint64_t Mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, so the result
// lies in [0, 1) and never reaches 1.
double Unit(uint64_t h) {
    return double(h >> 11) * (1.0 / 9007199254740992.0);
}

double Coord(const Vec3d& v, int a) {
    return a == 0 ? v.x : (a == 1 ? v.y : v.z);
}

// Zero inside the box, otherwise a lower bound for anything the box contains, which is what lets
// Closest prune. For the box 0..1 on each axis and p = (3, 0.5, -1) the sum is 4 + 0 + 1 = 5.
double Box_Distance_Sq(const double lo[3], const double hi[3], const Vec3d& p) {
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double x = Coord(p, a);
        const double e = x < lo[a] ? lo[a] - x : (x > hi[a] ? x - hi[a] : 0.0);
        d2 += e * e;
    }
    return d2;
}

constexpr int kLeafSize = 4;

}  // namespace

// Copies the corners out of the index list, so shared vertices are repeated. Every index in f must
// name a vertex of v.
Triangles From_Mesh(const std::vector<float>& v, const std::vector<int>& f) {
    Triangles t;
    const size_t n = f.size() / 3;
    t.a.reserve(n);
    t.b.reserve(n);
    t.c.reserve(n);
    auto vertex = [&](int i) { return Vec3d{v[3 * size_t(i)], v[3 * size_t(i) + 1], v[3 * size_t(i) + 2]}; };
    for (size_t i = 0; i < n; ++i) {
        t.a.push_back(vertex(f[3 * i]));
        t.b.push_back(vertex(f[3 * i + 1]));
        t.c.push_back(vertex(f[3 * i + 2]));
    }
    return t;
}

std::vector<Sample> Sample_Surface(const Triangles& tris, size_t count, uint64_t seed) {
    std::vector<Sample> samples;
    double total = 0.0;
    for (size_t i = 0; i < tris.size(); ++i) total += tris.Area(i);
    if (!(total > 0.0) || count == 0) return samples;
    samples.reserve(count);
    // With areas 1 and 3 and count 4, per_sample is 1: the first triangle ends at floor(1 + 0.5) =
    // 1 and gets sample 0, the last gets 1 to 3. The last triangle takes whatever remains, so
    // rounding in the running sum cannot lose samples. A triangle smaller than per_sample may get
    // none.
    const double per_sample = total / double(count);
    double cumulative = 0.0;
    size_t next = 0;
    for (size_t i = 0; i < tris.size() && next < count; ++i) {
        const double area = tris.Area(i);
        cumulative += area;
        // Samples whose index k has (k + 0.5) * per_sample inside this triangle's share.
        const size_t end =
            i + 1 == tris.size()
                ? count
                : std::min(count, size_t(std::max(0.0, std::floor(cumulative / per_sample + 0.5))));
        const Vec3d e1 = tris.b[i] - tris.a[i], e2 = tris.c[i] - tris.a[i];
        const Vec3d cr = Cross(e1, e2);
        const double len = Norm(cr);
        const Vec3d n = len > 0.0 ? (1.0 / len) * cr : Vec3d{};
        for (; next < end; ++next) {
            // Hashing the index instead of advancing a generator makes each point depend only on
            // the seed and its own index.
            const uint64_t h = Mix(seed ^ Mix(next));
            // The square root keeps the density even: the part of the triangle within scale s of
            // corner a has s * s of its area. A draw of 0.25 gives s = 0.5, and that half-size
            // triangle is indeed a quarter of the whole.
            const double s = std::sqrt(Unit(Mix(h ^ 1))), r = Unit(Mix(h ^ 2));
            samples.push_back({tris.a[i] + (s * (1.0 - r)) * e1 + (s * r) * e2, n, per_sample});
        }
    }
    return samples;
}

Vec3d Closest_Point_On_Triangle(const Vec3d& p, const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    // Find the Voronoi region of p among the triangle's vertices, edges and face.
    const Vec3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;
    const Vec3d bp = p - b;
    const double d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;
    // vc, vb and va are unnormalised barycentric weights of c, b and a; one that is not positive
    // puts p on or beyond the opposite edge. As d1 - d3 equals ab . ab, the quotient is the
    // position along ab: with a = (0,0,0), b = (4,0,0), c = (0,4,0), p = (1,-1,0) it is 4 / (4 +
    // 12) = 0.25, the point (1,0,0).
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + (d1 / (d1 - d3)) * ab;
    const Vec3d cp = p - c;
    const double d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + (d2 / (d2 - d6)) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
        return b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
    const double denom = va + vb + vc;
    if (!(std::fabs(denom) > 0.0)) return a;  // degenerate triangle: its vertices were tested above
    const double v = vb / denom, w = vc / denom;
    return a + v * ab + w * ac;
}

// Only a reference to tris is kept, so the triangles must outlive the tree and stay unchanged.
Triangle_Tree::Triangle_Tree(const Triangles& tris) : tris_(tris) {
    order_.resize(tris.size());
    for (size_t i = 0; i < tris.size(); ++i) order_[i] = int(i);
    nodes_.reserve(2 * tris.size() / kLeafSize + 4);
    nodes_.push_back({});
    // For an empty mesh the zeroed root would read as an inner node that is its own child, which
    // is why the queries return early on size 0.
    if (tris.size() > 0) Build(0, 0, int(tris.size()));
}

// Expects a non-empty range, since a count of 0 marks an inner node. Nodes are addressed by index
// throughout because push_back may move the array.
void Triangle_Tree::Build(int node, int begin, int end) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    double clo[3] = {1e300, 1e300, 1e300}, chi[3] = {-1e300, -1e300, -1e300};
    for (int i = begin; i < end; ++i) {
        const int t = order_[i];
        for (int a = 0; a < 3; ++a) {
            const double x0 = Coord(tris_.a[t], a), x1 = Coord(tris_.b[t], a), x2 = Coord(tris_.c[t], a);
            lo[a] = std::min({lo[a], x0, x1, x2});
            hi[a] = std::max({hi[a], x0, x1, x2});
            const double m = (x0 + x1 + x2) / 3.0;
            clo[a] = std::min(clo[a], m);
            chi[a] = std::max(chi[a], m);
        }
    }
    std::copy(lo, lo + 3, nodes_[node].lo);
    std::copy(hi, hi + 3, nodes_[node].hi);
    if (end - begin <= kLeafSize) {
        nodes_[node].first = begin;
        nodes_[node].count = end - begin;
        return;
    }
    // Splits along the axis where the centroids, not the boxes, spread widest.
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (chi[a] - clo[a] > chi[axis] - clo[axis]) axis = a;
    const int mid = (begin + end) / 2;
    auto centre = [&](int t) {
        return Coord(tris_.a[t], axis) + Coord(tris_.b[t], axis) + Coord(tris_.c[t], axis);
    };
    // Splitting by position rather than by coordinate halves the range even when all centroids
    // coincide, so depth stays logarithmic. The index tie-break makes the order total and the
    // split well defined.
    std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end, [&](int x, int y) {
        const double cx = centre(x), cy = centre(y);
        return cx < cy || (cx == cy && x < y);
    });
    const int left = int(nodes_.size());
    nodes_[node].first = left;
    nodes_[node].count = 0;
    // Both children are added before either is built, so they stay adjacent and one index locates
    // the pair.
    nodes_.push_back({});
    nodes_.push_back({});
    Build(left, begin, mid);
    Build(left + 1, mid, end);
}

// Closest returns p itself for an empty mesh, which would read as distance 0, so the triangle
// index decides.
double Triangle_Tree::Distance(const Vec3d& p) const {
    int triangle = -1;
    const Vec3d q = Closest(p, triangle);
    return triangle < 0 ? std::numeric_limits<double>::infinity() : Norm(q - p);
}

Vec3d Triangle_Tree::Closest(const Vec3d& p, int& triangle) const {
    triangle = -1;
    Vec3d closest = p;
    if (tris_.size() == 0) return closest;
    double best = std::numeric_limits<double>::infinity();  // squared
    struct Entry {
        int node;
        double d2;
    };
    std::vector<Entry> stack;
    stack.reserve(64);
    stack.push_back({0, Box_Distance_Sq(nodes_[0].lo, nodes_[0].hi, p)});
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        // Tested again on popping, because best may have shrunk since the entry was pushed.
        if (e.d2 >= best) continue;
        const Node& n = nodes_[e.node];
        if (n.count > 0) {
            for (int i = n.first; i < n.first + n.count; ++i) {
                const int t = order_[i];
                const Vec3d q = Closest_Point_On_Triangle(p, tris_.a[t], tris_.b[t], tris_.c[t]);
                const double d2 = Dot(q - p, q - p);
                if (d2 < best) {
                    best = d2;
                    closest = q;
                    triangle = t;
                }
            }
            continue;
        }
        const double dl = Box_Distance_Sq(nodes_[n.first].lo, nodes_[n.first].hi, p);
        const double dr = Box_Distance_Sq(nodes_[n.first + 1].lo, nodes_[n.first + 1].hi, p);
        // The nearer child is pushed last, so it is searched first.
        if (dl <= dr) {
            stack.push_back({n.first + 1, dr});
            stack.push_back({n.first, dl});
        } else {
            stack.push_back({n.first, dl});
            stack.push_back({n.first + 1, dr});
        }
    }
    return closest;
}

bool Triangle_Tree::Blocked(const Vec3d& o, const Vec3d& d, double t_max) const {
    if (tris_.size() == 0) return false;
    // May hold infinities for zero components; the slab test handles those axes separately, as 0
    // times infinity would give NaN.
    const double inv[3] = {1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
    auto enters = [&](const Node& n) {
        double tn = 0.0, tf = t_max;
        for (int a = 0; a < 3; ++a) {
            const double oa = Coord(o, a);
            if (Coord(d, a) == 0.0) {
                if (oa < n.lo[a] || oa > n.hi[a]) return false;
                continue;
            }
            double t0 = (n.lo[a] - oa) * inv[a], t1 = (n.hi[a] - oa) * inv[a];
            // A ray running towards smaller coordinates meets the upper plane first: from 5 with
            // direction -1, the slab 2..4 gives 3 and 1, swapped to 1..3.
            if (t0 > t1) std::swap(t0, t1);
            tn = std::max(tn, t0);
            tf = std::min(tf, t1);
            if (tn > tf) return false;
        }
        return true;
    };
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        const Node& n = nodes_[stack.back()];
        stack.pop_back();
        if (!enters(n)) continue;
        // Child order does not matter here, since any single hit settles the answer.
        if (n.count == 0) {
            stack.push_back(n.first);
            stack.push_back(n.first + 1);
            continue;
        }
        for (int i = n.first; i < n.first + n.count; ++i) {
            const int t = order_[i];
            // Ray-triangle intersection (Moller-Trumbore).
            const Vec3d e1 = tris_.b[t] - tris_.a[t], e2 = tris_.c[t] - tris_.a[t];
            const Vec3d pv = Cross(d, e2);
            const double det = Dot(e1, pv);
            // Skips a ray parallel to the triangle's plane and a triangle without area. The sign
            // of det is not tested, so triangles block from both sides.
            if (std::fabs(det) < 1e-300) continue;
            const Vec3d s = o - tris_.a[t];
            const double u = Dot(s, pv) / det;
            if (u < 0.0 || u > 1.0) continue;
            const Vec3d q = Cross(s, e1);
            const double v = Dot(d, q) / det;
            if (v < 0.0 || u + v > 1.0) continue;
            const double tt = Dot(e2, q) / det;
            // Both ends are excluded, so a surface touching the origin or lying exactly at t_max
            // does not block, and a t_max of zero or less finds nothing.
            if (tt > 0.0 && tt < t_max) return true;
        }
    }
    return false;
}

}  // namespace eval
