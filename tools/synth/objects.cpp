/*
 * Turns a shape name and a seed into a triangle mesh. The shapes rest on two generators: a
 * subdivided icosahedron whose points are pushed out along their directions, and a grid laid over
 * a set of boxes whose boundary faces become triangles. Points are computed in double and stored
 * as float by Push_Vertex, which adds no normal, so the normals are filled in once vertices and
 * facets are complete. Turning a mesh comes last, because the grid only handles axis-aligned
 * boxes.
 */
#include "tools/synth/objects.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace synth {

namespace {

void Push_Vertex(Mesh& m, const V3& p) {
    m.vertices.push_back(float(p.x));
    m.vertices.push_back(float(p.y));
    m.vertices.push_back(float(p.z));
}

// Positions and normals turn together; a rotation keeps unit normals at unit length, so they need
// no recomputing.
void Rotate_About_Z(Mesh& m, double angle) {
    const M3 R = axis_angle({0, 0, 1}, angle);
    for (int i = 0; i < m.num_v(); ++i) {
        const V3 p = mul(R, m.vertex(i));
        m.vertices[3 * i] = float(p.x);
        m.vertices[3 * i + 1] = float(p.y);
        m.vertices[3 * i + 2] = float(p.z);
    }
    for (V3& n : m.normals) n = mul(R, n);
}

// Unit directions of the subdivided icosahedron and its facets.
void Icosphere_Directions(int level, std::vector<V3>& dirs, std::vector<int>& faces) {
    // With t the golden ratio, these twelve points are the corners of a regular icosahedron. The
    // facets refer to them by position, so their order is fixed.
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    dirs = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
            {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (V3& d : dirs) d = normalized(d);
    faces = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
             4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
             6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int l = 0; l < level; ++l) {
        std::unordered_map<uint64_t, int> midpoint;
        auto mid = [&](int a, int b) {
            // The two triangles at an edge name its ends in opposite order; sorting the indices
            // lets both find the same midpoint. Otherwise the point would be doubled and the mesh
            // would come apart along the edge. Both (5, 11) and (11, 5) give 5 * 2^32 + 11.
            const uint64_t key = (uint64_t(std::min(a, b)) << 32) | uint64_t(std::max(a, b));
            auto it = midpoint.find(key);
            if (it != midpoint.end()) return it->second;
            dirs.push_back(normalized(0.5 * (dirs[a] + dirs[b])));
            const int id = int(dirs.size()) - 1;
            midpoint.emplace(key, id);
            return id;
        };
        std::vector<int> next;
        next.reserve(faces.size() * 4);
        for (size_t f = 0; f < faces.size(); f += 3) {
            const int a = faces[f], b = faces[f + 1], c = faces[f + 2];
            const int ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner triangles and the middle one, all turning the same way as (a, b, c), so
            // the outward orientation survives each level.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        faces.swap(next);
    }
}

Mesh Make_Blob(uint64_t seed) {
    std::vector<V3> dirs;
    std::vector<int> faces;
    Icosphere_Directions(6, dirs, faces);
    // Smooth random bumps: r(d) = r0 (1 + sum_k a_k exp((d . c_k - 1) / w_k)), a few large and several small.
    Rng rng(hash3(seed, 0xB10B, 0));
    struct Bump {
        V3 c;
        double a, w;
    };
    std::vector<Bump> bumps;
    for (int k = 0; k < 14; ++k) {
        // A uniform z with a uniform angle spreads the centres evenly over the sphere; two uniform
        // angles would crowd them at the poles.
        const double z = rng.uniform(-1.0, 1.0), phi = rng.uniform(0.0, 2.0 * M_PI);
        const double s = std::sqrt(1.0 - z * z);
        const bool big = k < 5;
        const double sign = rng.uniform() < 0.7 ? 1.0 : -1.0;
        // Braces evaluate from left to right, so the amplitude is drawn before the width. Adding
        // or moving a draw changes the later bumps for a given seed.
        bumps.push_back({{s * std::cos(phi), s * std::sin(phi), z},
                         sign * (big ? rng.uniform(0.12, 0.22) : rng.uniform(0.07, 0.13)),
                         big ? rng.uniform(0.15, 0.3) : rng.uniform(0.03, 0.07)});
    }
    Mesh m;
    m.vertices.reserve(dirs.size() * 3);
    for (const V3& d : dirs) {
        double r = 1.0;
        // A bump adds its full a at its centre, where the dot product is 1, and a / e where that
        // product has dropped to 1 - w: about 46 degrees away for w = 0.3, about 14 for w = 0.03.
        for (const Bump& b : bumps) r += b.a * std::exp((dot(d, b.c) - 1.0) / b.w);
        Push_Vertex(m, (0.85 * r) * d);
    }
    m.facets = faces;
    Compute_Vertex_Normals(m);
    return m;
}

Mesh Make_Temple() {
    std::vector<Aabb> boxes = {
        {{-0.9, -0.6, -0.55}, {0.9, 0.6, -0.45}},    // lower step
        {{-0.8, -0.5, -0.45}, {0.8, 0.5, -0.35}},    // upper step
        {{-0.35, -0.15, -0.35}, {0.35, 0.15, 0.3}},  // cella
        {{-0.8, -0.5, 0.3}, {0.8, 0.5, 0.4}},        // architrave
        {{-0.7, -0.35, 0.4}, {0.7, 0.35, 0.55}},     // roof block
    };
    const double half = 0.07;
    for (double x : {-0.6, -0.2, 0.2, 0.6})
        for (double y : {-0.33, 0.33})
            boxes.push_back({{x - half, y - half, -0.35}, {x + half, y + half, 0.3}});
    Mesh m = Make_Box_Union(boxes, 0.05);
    Rotate_About_Z(m, 20.0 * M_PI / 180.0);
    return m;
}

// A wall with a plinth, a cornice and four pilasters, its front facing -y: an object to be seen from one
// side.
Mesh Make_Facade() {
    std::vector<Aabb> boxes = {
        {{-1.0, 0.0, -0.6}, {1.0, 0.3, 0.6}},        // wall
        {{-1.05, -0.08, -0.6}, {1.05, 0.35, -0.5}},  // plinth
        {{-1.05, -0.08, 0.5}, {1.05, 0.35, 0.6}},    // cornice
    };
    for (double x : {-0.75, -0.25, 0.25, 0.75})
        boxes.push_back({{x - 0.06, -0.06, -0.5}, {x + 0.06, 0.0, 0.5}});
    return Make_Box_Union(boxes, 0.05);
}

// Four house fronts of different heights in a row along x, 8 long: one plinth along the whole street, each
// house a wall with its own cornice and two pilasters, fronts facing -y. Longer than a camera in front of it
// can see at once, so that a scene of it splits into parts that different cameras see.
Mesh Make_Street() {
    std::vector<Aabb> boxes = {{{-4.05, -0.08, -0.6}, {4.05, 0.35, -0.5}}};  // plinth
    const double heights[4] = {1.2, 1.0, 1.35, 1.1};
    for (int i = 0; i < 4; ++i) {
        // Heights count from the underside of the plinth at -0.6: house 0 spans x from -4 to -2
        // and ends at z = 0.6. Neighbouring walls meet in a common plane, so no face is made
        // between them where both stand.
        const double x0 = -4.0 + 2.0 * i, x1 = x0 + 2.0, top = -0.6 + heights[i];
        boxes.push_back({{x0, 0.0, -0.5}, {x1, 0.3, top}});                     // wall
        boxes.push_back({{x0 + 0.05, -0.08, top - 0.1}, {x1 - 0.05, 0.35, top}});  // cornice
        for (double x : {x0 + 0.6, x0 + 1.4})
            boxes.push_back({{x - 0.06, -0.06, -0.5}, {x + 0.06, 0.0, top - 0.1}});  // pilasters
    }
    return Make_Box_Union(boxes, 0.05);
}

}  // namespace

Mesh Make_Icosphere(double radius, int level) {
    std::vector<V3> dirs;
    std::vector<int> faces;
    Icosphere_Directions(level, dirs, faces);
    Mesh m;
    m.vertices.reserve(dirs.size() * 3);
    // Vertices keep the order of dirs, so the facet indices and normals carry over unchanged; on a
    // sphere about the origin the direction is the exact normal.
    for (const V3& d : dirs) Push_Vertex(m, radius * d);
    m.facets = faces;
    m.normals = dirs;
    return m;
}

// Marks the grid cells that lie in some box and emits the faces between marked and unmarked cells,
// so walls buried inside the union vanish. Needs at least one box and a positive spacing.
Mesh Make_Box_Union(const std::vector<Aabb>& boxes, double spacing) {
    // Grid lines per axis: every box face, then evenly spaced extra lines so that no gap exceeds spacing.
    std::vector<double> lines[3];
    for (int a = 0; a < 3; ++a) {
        std::vector<double> c;
        for (const Aabb& b : boxes) {
            c.push_back(comp(b.lo, a));
            c.push_back(comp(b.hi, a));
        }
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        for (size_t i = 0; i + 1 < c.size(); ++i) {
            // A gap of 0.12 with spacing 0.05 gives 2.4 and so 3 parts of 0.04. The 1e-9 keeps a
            // quotient that rounding left just above 2 from giving 3 parts; the minimum of 1 keeps
            // the line c[i] for a tiny gap.
            const int parts = std::max(1, int(std::ceil((c[i + 1] - c[i]) / spacing - 1e-9)));
            for (int k = 0; k < parts; ++k) lines[a].push_back(c[i] + (c[i + 1] - c[i]) * k / parts);
        }
        lines[a].push_back(c.back());
    }
    const int n[3] = {int(lines[0].size()) - 1, int(lines[1].size()) - 1, int(lines[2].size()) - 1};
    auto cell_index = [&](int i, int j, int k) { return (size_t(k) * n[1] + j) * n[0] + i; };
    std::vector<char> inside(size_t(n[0]) * n[1] * n[2], 0);
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                // Box faces are grid lines, so a cell is wholly inside or wholly outside a given
                // box and its centre decides for all of it.
                const V3 c{0.5 * (lines[0][i] + lines[0][i + 1]), 0.5 * (lines[1][j] + lines[1][j + 1]),
                           0.5 * (lines[2][k] + lines[2][k + 1])};
                for (const Aabb& b : boxes)
                    if (c.x > b.lo.x && c.x < b.hi.x && c.y > b.lo.y && c.y < b.hi.y && c.z > b.lo.z &&
                        c.z < b.hi.z) {
                        inside[cell_index(i, j, k)] = 1;
                        break;
                    }
            }
    auto is_inside = [&](int i, int j, int k) {
        // The face loops ask for index -1 and n at the rim; counting those cells as outside closes
        // the surface there.
        if (i < 0 || j < 0 || k < 0 || i >= n[0] || j >= n[1] || k >= n[2]) return false;
        return inside[cell_index(i, j, k)] != 0;
    };

    Mesh m;
    // Faces at right angles share vertices along the box edges, so interpolated normals would make
    // those edges look rounded.
    m.flat = true;
    std::map<size_t, int> vertex_of_node;  // grid node -> vertex index, ordered for determinism
    const size_t nx1 = size_t(n[0]) + 1, ny1 = size_t(n[1]) + 1;
    auto node = [&](int g[3]) {
        // Gives each grid node its own number, so a corner reached from several faces becomes one
        // shared vertex.
        const size_t key = (size_t(g[2]) * ny1 + g[1]) * nx1 + g[0];
        auto it = vertex_of_node.find(key);
        if (it != vertex_of_node.end()) return it->second;
        const int id = m.num_v();
        Push_Vertex(m, {lines[0][g[0]], lines[1][g[1]], lines[2][g[2]]});
        vertex_of_node.emplace(key, id);
        return id;
    };
    // A face of the grid perpendicular to axis a lies between two cells; emit it where exactly one of them is
    // inside, as two triangles whose normal points out of the inside cell. Axes (b, c) follow a cyclically,
    // so that b x c points along +a.
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        for (int s = 0; s <= n[a]; ++s)
            for (int ib = 0; ib < n[b]; ++ib)
                for (int ic = 0; ic < n[c]; ++ic) {
                    int lo[3], hi[3];
                    lo[a] = s - 1;
                    hi[a] = s;
                    lo[b] = hi[b] = ib;
                    lo[c] = hi[c] = ic;
                    const bool in_lo = is_inside(lo[0], lo[1], lo[2]);
                    const bool in_hi = is_inside(hi[0], hi[1], hi[2]);
                    if (in_lo == in_hi) continue;
                    int q[4];
                    // These corners run counter-clockwise in the (b, c) plane seen from +a, so
                    // q[0], q[1], q[2] has its normal along +a; swapping the last two indices
                    // turns it round.
                    const int corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                    for (int k = 0; k < 4; ++k) {
                        int g[3];
                        g[a] = s;
                        g[b] = ib + corner[k][0];
                        g[c] = ic + corner[k][1];
                        q[k] = node(g);
                    }
                    if (in_lo)  // normal +a
                        m.facets.insert(m.facets.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
                    else
                        m.facets.insert(m.facets.end(), {q[0], q[2], q[1], q[0], q[3], q[2]});
                }
    }
    Compute_Vertex_Normals(m);
    return m;
}

void Compute_Vertex_Normals(Mesh& m) {
    m.normals.assign(m.num_v(), V3{});
    for (int f = 0; f < m.num_f(); ++f) {
        const int a = m.facets[3 * f], b = m.facets[3 * f + 1], c = m.facets[3 * f + 2];
        const V3 n = cross(m.vertex(b) - m.vertex(a), m.vertex(c) - m.vertex(a));  // length = 2 area
        m.normals[a] = m.normals[a] + n;
        m.normals[b] = m.normals[b] + n;
        m.normals[c] = m.normals[c] + n;
    }
    // Only the sum is scaled to length 1; scaling n for each facet would lose the area weight.
    for (V3& n : m.normals) n = normalized(n);
}

Aabb Mesh_Bounds(const Mesh& m) {
    // Starts inverted, so the first vertex sets both corners; a mesh with no vertices returns this
    // inverted box.
    Aabb b{{1e300, 1e300, 1e300}, {-1e300, -1e300, -1e300}};
    for (int i = 0; i < m.num_v(); ++i) {
        const V3 p = m.vertex(i);
        b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
        b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
    }
    return b;
}

// Only "blob" uses the seed. For an unknown name, mesh is left as it was.
bool Make_Object(const std::string& name, uint64_t seed, Mesh& mesh) {
    if (name == "sphere") {
        mesh = Make_Icosphere(1.0, 6);
    } else if (name == "blob") {
        mesh = Make_Blob(seed);
    } else if (name == "box") {
        mesh = Make_Box_Union({{{-0.7, -0.5, -0.4}, {0.7, 0.5, 0.4}}}, 0.05);
        Rotate_About_Z(mesh, 30.0 * M_PI / 180.0);
    } else if (name == "temple") {
        mesh = Make_Temple();
    } else if (name == "facade") {
        mesh = Make_Facade();
    } else if (name == "street") {
        mesh = Make_Street();
    } else {
        return false;
    }
    return true;
}

}  // namespace synth
