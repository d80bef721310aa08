#include "common/mesh_cleanup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

int Add_Vertex(TriMesh& m, float x, float y, float z) {
    m.vertices.insert(m.vertices.end(), {x, y, z});
    m.vertex_colors.insert(m.vertex_colors.end(), {1, 2, 3});
    m.vertex_infos.emplace_back();
    return m.num_v++;
}

void Add_Facet(TriMesh& m, int a, int b, int c) {
    m.facets.insert(m.facets.end(), {a, b, c});
    ++m.num_f;
}

// An open n x n grid of squares in the plane z = 0, two facets each, with its first vertex at `first`.
void Add_Grid(TriMesh& m, int n, float z = 0.0f) {
    const int first = m.num_v;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) Add_Vertex(m, static_cast<float>(x), static_cast<float>(y), z);
    auto at = [&](int x, int y) { return first + y * (n + 1) + x; };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            Add_Facet(m, at(x, y), at(x + 1, y), at(x + 1, y + 1));
            Add_Facet(m, at(x, y), at(x + 1, y + 1), at(x, y + 1));
        }
}

// A closed tetrahedron (four facets, every edge shared by two) scaled by s at (x, y, z).
void Add_Tetrahedron(TriMesh& m, float x, float y, float z, float s) {
    const int a = Add_Vertex(m, x, y, z), b = Add_Vertex(m, x + s, y, z), c = Add_Vertex(m, x, y + s, z),
              d = Add_Vertex(m, x, y, z + s);
    Add_Facet(m, a, c, b);
    Add_Facet(m, a, b, d);
    Add_Facet(m, b, c, d);
    Add_Facet(m, a, d, c);
}

TEST(MeshCleanup, SmallClosedShellsGoOpenGroupsAndLargeShellsStay) {
    TriMesh m;
    Add_Grid(m, 10);                             // 200 facets, open
    Add_Tetrahedron(m, 3.0f, 3.0f, 2.0f, 0.5f);  // a bubble beside the surface
    Add_Tetrahedron(m, 5.0f, 5.0f, 2.0f, 0.0f);  // a collapsed bubble: all its corners at one point
    // A bubble hanging from the grid along the grid's edge (0, 0) - (1, 0): four facets share that edge.
    const int apex = Add_Vertex(m, 0.5f, 0.2f, 0.5f), low = Add_Vertex(m, 0.5f, 0.6f, -0.5f);
    Add_Facet(m, 0, 1, apex);
    Add_Facet(m, 1, 0, low);
    Add_Facet(m, 0, apex, low);
    Add_Facet(m, 1, low, apex);
    const int p = Add_Vertex(m, 20, 0, 0), q = Add_Vertex(m, 21, 0, 0), r = Add_Vertex(m, 20, 1, 0);
    Add_Facet(m, p, q, r);  // open, small
    const int facets = m.num_f;
    CleanupCounts counts;
    Remove_Small_Closed_Shells(m, 64, 0.01, counts);
    EXPECT_EQ(counts.shells, 3);
    EXPECT_EQ(counts.shell_facets, 12);
    EXPECT_EQ(m.num_f, facets - 12);
    EXPECT_EQ(m.facets.size(), 3u * m.num_f);
    // The grid's facets keep their order, the lone open triangle stays last.
    EXPECT_EQ(m.facets[0], 0);
    EXPECT_EQ(m.facets[3 * (m.num_f - 1)], p);

    // A shell over the size limit stays: with a floor of 4 facets, both tetrahedra are as large as it.
    TriMesh t;
    Add_Tetrahedron(t, 0.0f, 0.0f, 0.0f, 1.0f);
    CleanupCounts kept;
    Remove_Small_Closed_Shells(t, 4, 0.0, kept);
    EXPECT_EQ(t.num_f, 4);
    EXPECT_EQ(kept.shells, 0);
}

TEST(MeshCleanup, DegenerateFacetsAreRemovedAndTheCleanUpDropsTheirVertices) {
    TriMesh m;
    Add_Grid(m, 2);
    const int a = Add_Vertex(m, 5, 5, 0), b = Add_Vertex(m, 6, 5, 0), c = Add_Vertex(m, 7, 5, 0);
    Add_Facet(m, a, b, c);  // collinear: zero area
    Add_Facet(m, a, a, b);  // repeated corner
    Add_Facet(m, 0, 1, 3);  // small but not degenerate
    CleanupCounts counts;
    Remove_Degenerate_Facets(m, counts);
    EXPECT_EQ(counts.degenerate, 2);
    EXPECT_EQ(m.num_f, 9);

    TriMesh full;
    Add_Grid(full, 2);
    Add_Tetrahedron(full, 0.5f, 0.5f, 1.0f, 0.1f);
    const int d = Add_Vertex(full, 9, 9, 9);
    Add_Facet(full, d, d, 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Clean_Up_Mesh(full, false).ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "clean-up: 1 small closed shells (4 facets) and 1 degenerate facets removed\n");
    EXPECT_EQ(full.num_f, 8);
    EXPECT_EQ(full.num_v, 9);  // the grid's vertices only
    EXPECT_EQ(full.vertices.size(), 27u);
}

TEST(MeshCleanup, NeedleSpikesAreFlattenedAndSmoothBumpsAndBordersKept) {
    // A needle: one inner vertex of a grid pulled far up and over, so that its facets fold onto their
    // neighbours; a bump: another inner vertex raised a little; a border vertex pulled far up.
    TriMesh m;
    Add_Grid(m, 8);
    auto z_of = [&](int v) -> float& { return m.vertices[3 * v + 2]; };
    auto x_of = [&](int v) -> float& { return m.vertices[3 * v]; };
    const int needle = 2 * 9 + 2, bump = 5 * 9 + 5, border = 4;
    z_of(needle) = 0.3f;
    x_of(needle) = 5.5f;  // across the grid, beyond its neighbours: its fan folds
    z_of(bump) = 0.4f;
    z_of(border) = 6.0f;
    Compute_Valences(m);
    CleanupCounts counts;
    Flatten_Spikes(m, 0.7, 3, counts);
    EXPECT_EQ(counts.spikes, 1);
    EXPECT_FLOAT_EQ(x_of(needle), 2.0f);
    EXPECT_NEAR(z_of(needle), 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(z_of(bump), 0.4f);
    EXPECT_FLOAT_EQ(z_of(border), 6.0f);
}

}  // namespace
