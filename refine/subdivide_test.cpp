/*
 * Checks the subdivision on tiny meshes whose results can be worked out by hand: a pair of facets,
 * a lone facet, a star and an octahedron. Each test builds a mesh with Mesh, turns a list of facet
 * indices into an indicator with Marked, and runs the call through Subdivide, which also captures
 * what is printed. Some tests compare exact arrays and so pin the numbering of vertices and
 * facets; others check geometry that any correct cut must keep, namely area, volume, orientation
 * and matching sides.
 */
#include "refine/subdivide.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Tri = std::array<int, 3>;

// The counts are taken from the array sizes before the arrays are moved away. Colours start at
// zero and the vertex infos at their defaults, so all per-vertex arrays have matching lengths.
TriMesh Mesh(std::vector<float> vertices, std::vector<int> facets) {
    TriMesh m;
    m.num_v = static_cast<int>(vertices.size() / 3);
    m.num_f = static_cast<int>(facets.size() / 3);
    m.vertices = std::move(vertices);
    m.facets = std::move(facets);
    m.vertex_colors.assign(3 * m.num_v, 0);
    m.vertex_infos.resize(m.num_v);
    return m;
}

// Unit octahedron, facets oriented outwards; every facet has three distinct neighbours.
TriMesh Octahedron() {
    // Vertices 0 and 1 lie on the x axis, 2 and 3 on y, 4 and 5 on z, the positive end first.
    return Mesh({1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1},
                {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5});
}

// Each index must lie below num_f, as bits[f] is not range checked; a repeated index does no harm.
std::vector<bool> Marked(int num_f, std::vector<int> marked) {
    std::vector<bool> bits(num_f, false);
    for (int f : marked) bits[f] = true;
    return bits;
}

Tri Facet(const TriMesh& m, int f) {
    return {m.facets[3 * f], m.facets[3 * f + 1], m.facets[3 * f + 2]};
}

// Index of the vertex at the middle of vertices p and q, -1 when there is none.
int Midpoint_Of(const TriMesh& m, int p, int q) {
    // Exact comparison works because the expression repeats the arithmetic of the code under test:
    // a float sum, halved in double and cast back to float.
    for (int v = 0; v < m.num_v; ++v) {
        bool same = true;
        for (int a = 0; a < 3; ++a)
            same = same && m.vertices[3 * v + a] == static_cast<float>((m.vertices[3 * p + a] +
                                                                         m.vertices[3 * q + a]) * 0.5);
        if (same && v != p && v != q) return v;
    }
    return -1;
}

// Closed and consistently oriented: every directed side occurs once and its reverse once.
bool Closed_And_Oriented(const TriMesh& m) {
    std::map<std::pair<int, int>, int> directed;
    for (int f = 0; f < m.num_f; ++f)
        for (int k = 0; k < 3; ++k) ++directed[{m.facets[3 * f + k], m.facets[3 * f + (k + 1) % 3]}];
    // A corner left in the middle of a neighbour's side would show here: the long side (p, q)
    // would meet (q, m) and (m, p) and find no reverse.
    for (const auto& [side, count] : directed) {
        const auto reverse = directed.find({side.second, side.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) return false;
    }
    return true;
}

// Sums signed tetrahedra from the origin to each facet, positive when facets face outwards. For
// the octahedron each facet adds 1/6, so the total is 8/6; a piece turned the wrong way would
// lower it.
double Signed_Volume(const TriMesh& m) {
    double vol = 0.0;
    for (int f = 0; f < m.num_f; ++f) {
        const float* a = &m.vertices[3 * m.facets[3 * f]];
        const float* b = &m.vertices[3 * m.facets[3 * f + 1]];
        const float* c = &m.vertices[3 * m.facets[3 * f + 2]];
        vol += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                a[2] * (b[0] * c[1] - b[1] * c[0])) /
               6.0;
    }
    return vol;
}

// Capture ends before the function returns, so messages from the callers' assertions are not
// swallowed.
Status Subdivide(TriMesh& m, const std::vector<bool>& bits, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const Status st = Subdivide_Facets(m, bits);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return st;
}

// With nothing marked the geometry must stay as it was, yet the edge table is still built, which
// lets the test inspect it alone.
TEST(SubdivideFacets, EdgeTableFollowsTheSidesOfEachFacet) {
    TriMesh m = Mesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3});
    const std::vector<float> vertices = m.vertices;
    const std::vector<int> facets = m.facets;
    std::string printed;
    ASSERT_TRUE(Subdivide(m, Marked(2, {}), &printed).ok);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(m.vertices, vertices);
    EXPECT_EQ(m.facets, facets);
    EXPECT_EQ(m.num_edges, 5);
    // Facet 0 adds edges 0 to 2. Facet 1 walks the shared side as (2, 1), finds edge 1 again, and
    // adds only (1, 3) and (3, 2).
    const std::vector<std::pair<int, int>> edges = {{0, 1}, {1, 2}, {2, 0}, {1, 3}, {3, 2}};
    EXPECT_EQ(m.edges, edges);
    EXPECT_EQ(m.facet_edges, (std::vector<int>{0, 1, 2, 1, 3, 4}));
    EXPECT_EQ(m.valences, (std::vector<std::vector<int>>{{1, 2}, {0, 2, 3}, {1, 0, 3}, {1, 2}}));
    EXPECT_EQ(m.num_valences, (std::vector<int>{2, 3, 3, 2}));
}

// A single facet has only boundary sides: three midpoints that only it uses, four facets, the new ones last.
TEST(SubdivideFacets, LoneFacetBecomesFourWithMidpointAttributes) {
    TriMesh m = Mesh({0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2});
    m.vertex_colors = {10, 0, 255, 11, 1, 0, 20, 20, 20};
    // Vertices 0 and 1 are on the hull while 1 and 2 are no_merge, so side (0, 1) passes on only
    // the first flag and side (1, 2) only the second.
    m.vertex_infos[0].on_hull = m.vertex_infos[1].on_hull = true;
    m.vertex_infos[1].no_merge = m.vertex_infos[2].no_merge = true;
    m.vertex_infos[0].mergeable = m.vertex_infos[1].mergeable = false;
    ASSERT_TRUE(Subdivide(m, Marked(1, {0})).ok);
    ASSERT_EQ(m.num_v, 6);
    ASSERT_EQ(m.num_f, 4);
    EXPECT_EQ(m.vertices, (std::vector<float>{0, 0, 0, 2, 0, 0, 0, 2, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
    // Sides (0, 1), (1, 2), (2, 0) give vertices 3, 4, 5.
    EXPECT_EQ(m.facets, (std::vector<int>{0, 3, 5, 3, 1, 4, 3, 4, 5, 5, 4, 2}));
    // Halves are cut off, not rounded: the ends 10 and 11 give 10, and 255 and 0 give 127.
    EXPECT_EQ(std::vector<int>(m.vertex_colors.begin() + 9, m.vertex_colors.end()),
              (std::vector<int>{10, 0, 127, 15, 10, 10, 15, 10, 137}));
    EXPECT_TRUE(m.vertex_infos[3].on_hull);
    EXPECT_FALSE(m.vertex_infos[4].on_hull);
    EXPECT_FALSE(m.vertex_infos[3].no_merge);
    EXPECT_TRUE(m.vertex_infos[4].no_merge);
    for (int v = 3; v < 6; ++v) {
        const VertexInfo& info = m.vertex_infos[v];
        EXPECT_TRUE(info.mergeable);
        EXPECT_EQ(info.point.position.x, m.vertices[3 * v]);
        EXPECT_EQ(info.point.position.y, m.vertices[3 * v + 1]);
        EXPECT_EQ(info.point.position.z, m.vertices[3 * v + 2]);
        // Add_Midpoint sets only the position inside point, so g and proj2d show the values of a
        // default-constructed VertexInfo.
        EXPECT_EQ(info.point.g, 255);
        EXPECT_TRUE(info.point.proj2d.empty());
    }
}

// Facet 0 of a star (a centre facet with one facet across each side) takes every pattern of cut sides:
// each marked outer facet cuts the centre's side it shares, a marked centre cuts all three.
TEST(SubdivideFacets, EachPatternOfCutSidesGivesItsPieces) {
    const int a = 0, b = 1, c = 2;
    // Outer facets across (a, b), (b, c), (c, a): facets 1, 2, 3.
    const TriMesh star = Mesh({0, 0, 0, 4, 0, 0, 0, 4, 0, 2, -3, 0, 3, 3, 0, -3, 2, 0},
                              {a, b, c, b, a, 3, c, b, 4, a, c, 5});
    const struct {
        std::vector<int> marked;
        const char* pieces;  // facet 0, then the pieces appended for it; A = m_ab, B = m_bc, C = m_ca
    } cases[] = {
        {{}, "abc"},
        {{1}, "aAc Abc"},
        {{2}, "abB aBc"},
        {{3}, "abC Cbc"},
        {{1, 2}, "aAB AbB aBc"},
        {{2, 3}, "abB aBC CBc"},
        {{1, 3}, "aAC AbC Cbc"},
        {{1, 2, 3}, "aAC AbB ABC CBc"},
        {{0}, "aAC AbB ABC CBc"},
    };
    for (const auto& cs : cases) {
        TriMesh m = star;
        ASSERT_TRUE(Subdivide(m, Marked(4, cs.marked)).ok);
        // An uncut side gives -1 here, so a piece that wrongly used its midpoint could not match a
        // valid corner.
        const std::map<char, int> name = {{'a', a}, {'b', b}, {'c', c}, {'A', Midpoint_Of(m, a, b)},
                                          {'B', Midpoint_Of(m, b, c)}, {'C', Midpoint_Of(m, c, a)}};
        std::vector<Tri> expected;
        // Pieces are three letters separated by a space: the step is 4 while a space follows, and
        // 3 to land on the terminator after the last piece.
        for (const char* p = cs.pieces; *p; p += (p[3] ? 4 : 3))
            expected.push_back({name.at(p[0]), name.at(p[1]), name.at(p[2])});
        std::vector<Tri> got = {Facet(m, 0)};
        // Facet 0 is handled first, so its further pieces directly follow the four original
        // facets: k = 1 is facet 4.
        for (size_t k = 1; k < expected.size(); ++k) got.push_back(Facet(m, 3 + static_cast<int>(k)));
        EXPECT_EQ(got, expected) << cs.pieces;
        // The pieces turn the same way as the facet and tile it.
        double area = 0.0;
        for (const Tri& t : got) {
            const float* p = &m.vertices[3 * t[0]];
            const float* q = &m.vertices[3 * t[1]];
            const float* r = &m.vertices[3 * t[2]];
            // Signed area in the xy plane, positive for the counterclockwise turn that facet (a,
            // b, c) has.
            const double piece = 0.5 * ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
            EXPECT_GT(piece, 0.0) << cs.pieces;
            area += piece;
        }
        // The legs are 4 and 4, so the area is 8; the small coordinates and their halves are exact
        // in floating point, which permits an equality test.
        EXPECT_EQ(area, 8.0) << cs.pieces;
    }
}

TEST(SubdivideFacets, ClosedMeshStaysClosedOrientedAndConforming) {
    // new_facets adds 3 for each marked facet and, for each unmarked one, the number of its cut
    // sides; new_vertices counts a side shared by two marked facets once, as in 3 + 3 - 1 = 5.
    const struct {
        const char* name;
        std::vector<int> marked;
        int new_vertices, new_facets;
    } cases[] = {
        {"one facet: it becomes four, its three neighbours two each", {0}, 3, 6},
        {"two facets sharing a side: one midpoint on it", {0, 1}, 5, 3 + 3 + 4},
        // Facets 0 and 2 both touch facet 1 (sides (2, 4) and (1, 4)): facet 1 becomes three.
        {"an unmarked facet between two marked ones", {0, 2}, 6, 3 + 3 + 2 + 2 + 1 + 1},
        {"all facets", {0, 1, 2, 3, 4, 5, 6, 7}, 12, 24},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        TriMesh m = Octahedron();
        const double volume = Signed_Volume(m);
        ASSERT_TRUE(Subdivide(m, Marked(8, cs.marked)).ok);
        EXPECT_EQ(m.num_v, 6 + cs.new_vertices);
        EXPECT_EQ(m.num_f, 8 + cs.new_facets);
        // The counts and the arrays are updated separately, so each array's length is checked
        // against its count.
        EXPECT_EQ(m.vertices.size(), 3u * m.num_v);
        EXPECT_EQ(m.vertex_colors.size(), 3u * m.num_v);
        EXPECT_EQ(m.vertex_infos.size(), static_cast<size_t>(m.num_v));
        EXPECT_EQ(m.facets.size(), 3u * m.num_f);
        EXPECT_TRUE(Closed_And_Oriented(m));  // no corner in the middle of another facet's side
        EXPECT_NEAR(Signed_Volume(m), volume, 1e-6);  // same shape, same orientation
    }
    // The unmarked facet between two marked ones: rewritten in place, its two further pieces first in line.
    TriMesh m = Octahedron();
    ASSERT_TRUE(Subdivide(m, Marked(8, {0, 2})).ok);
    const int m24 = Midpoint_Of(m, 2, 4), m14 = Midpoint_Of(m, 1, 4);
    // Facet 1 is (2, 1, 4) with sides (1, 4) and (4, 2) cut, so corner 4 is cut off and the rest
    // is split from vertex 2.
    EXPECT_EQ(Facet(m, 1), (Tri{2, 1, m14}));
    // Marked facet 0 comes earlier and appends three pieces at 8 to 10, which puts the first piece
    // of facet 1 at 11.
    EXPECT_EQ(Facet(m, 8 + 3), (Tri{2, m14, m24}));
    EXPECT_EQ(Facet(m, 8 + 4), (Tri{m24, m14, 4}));
}

TEST(SubdivideFacets, RefusesAnIndicatorOfTheWrongSizeOrABrokenMesh) {
    const TriMesh octahedron = Octahedron();
    TriMesh m = octahedron;
    std::string printed;
    EXPECT_FALSE(Subdivide(m, Marked(7, {0}), &printed).ok);
    EXPECT_EQ(printed, "Error: facet_divide_indicator.size() != num_f\n");
    EXPECT_EQ(m.num_v, 6);
    EXPECT_EQ(m.vertices, octahedron.vertices);
    EXPECT_EQ(m.facets, octahedron.facets);
    // No edges means the refusal came before the edge table was built.
    EXPECT_TRUE(m.edges.empty());

    // Reusing m is possible because the first refusal left it intact. Entry 5 is the last corner
    // of facet 1, and 6 is one past the last vertex index; the indicator now has the right size,
    // so the mesh check must be what refuses.
    m.facets[5] = 6;
    EXPECT_FALSE(Subdivide(m, Marked(8, {0}), &printed).ok);
    EXPECT_NE(printed.find("vertex index 6 outside 0 .. 5"), std::string::npos) << printed;
    EXPECT_EQ(m.num_v, 6);
    EXPECT_EQ(m.num_f, 8);
}

}  // namespace
