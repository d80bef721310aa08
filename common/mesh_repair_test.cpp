#include "common/mesh_repair.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Vertex i sits at (i, 0.5 i, -i), has colour (i, 100 + i, 200 - i) and a record whose point carries x = i
// and i observations, so that every per-vertex array shows where a vertex came from.
TriMesh Mesh(int num_v, std::vector<int> facets) {
    TriMesh m;
    m.num_v = num_v;
    m.num_f = static_cast<int>(facets.size() / 3);
    for (int i = 0; i < num_v; ++i) {
        m.vertices.insert(m.vertices.end(), {float(i), 0.5f * i, -float(i)});
        m.vertex_colors.insert(m.vertex_colors.end(), {i, 100 + i, 200 - i});
        VertexInfo info;
        info.on_hull = i % 2 == 1;
        info.point.position.x = i;
        info.point.proj2d.resize(i);
        m.vertex_infos.push_back(info);
    }
    m.facets = std::move(facets);
    return m;
}

// Checks that vertex v of the mesh describes original vertex id in every per-vertex array.
void Expect_Vertex_Is(const TriMesh& m, int v, int id) {
    SCOPED_TRACE("vertex " + std::to_string(v) + " should be a copy of " + std::to_string(id));
    EXPECT_EQ(m.vertices[3 * v], float(id));
    EXPECT_EQ(m.vertices[3 * v + 1], 0.5f * id);
    EXPECT_EQ(m.vertices[3 * v + 2], -float(id));
    EXPECT_EQ(m.vertex_colors[3 * v], id);
    EXPECT_EQ(m.vertex_colors[3 * v + 1], 100 + id);
    EXPECT_EQ(m.vertex_colors[3 * v + 2], 200 - id);
    EXPECT_EQ(m.vertex_infos[v].on_hull, id % 2 == 1);
    EXPECT_EQ(m.vertex_infos[v].point.position.x, id);
    EXPECT_EQ(m.vertex_infos[v].point.proj2d.size(), static_cast<std::size_t>(id));
}

std::string Separate(TriMesh& m) {
    testing::internal::CaptureStdout();
    const Status st = Separate_Degenerate_Vertices(m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.ok) << st.message;
    return out;
}

// The four sides of the tetrahedron (a, b, c, d), outward for a positive orientation.
std::vector<int> Tetrahedron(int a, int b, int c, int d) {
    return {a, c, b, a, b, d, a, d, c, b, c, d};
}

std::vector<int> Concat(std::vector<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(SeparateDegenerateVertices, LeavesSingleFansAlone) {
    const struct {
        const char* name;
        int num_v;
        std::vector<int> facets;
    } cases[] = {
        {"closed manifold: octahedron", 6, {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4,
                                            2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5}},
        {"open fan on a boundary", 4, {0, 1, 2, 0, 2, 3}},
        {"side shared by three facets", 5, {0, 1, 2, 0, 2, 3, 0, 2, 4}},
        {"vertex used by no facet", 5, Tetrahedron(0, 1, 2, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriMesh m = Mesh(c.num_v, c.facets);
        EXPECT_EQ(Separate(m), "0 degenerate vertices are seperated\n");
        EXPECT_EQ(m.num_v, c.num_v);
        EXPECT_EQ(m.facets, c.facets);
        EXPECT_EQ(m.vertices.size(), 3u * c.num_v);
        EXPECT_EQ(m.valences.size(), static_cast<std::size_t>(c.num_v));
    }
}

TEST(SeparateDegenerateVertices, TwoTetrahedraSharingOneVertex) {
    // Vertex 3 is shared. The second surface's facets come first, so the first neighbour of 3 (slot 0) lies
    // on it: that surface keeps vertex 3 and the other gets the new vertex 7.
    const std::vector<int> first = Tetrahedron(0, 1, 2, 3);
    const std::vector<int> second = Tetrahedron(3, 4, 5, 6);
    TriMesh m = Mesh(7, Concat({second, first}));
    Compute_Valences(m);
    ASSERT_EQ(m.valences[3][0], 5);  // slot 0 is on the second surface
    EXPECT_EQ(Separate(m), "1 degenerate vertices are seperated\n");
    ASSERT_EQ(m.num_v, 8);
    std::vector<int> moved = first;
    for (int& c : moved)
        if (c == 3) c = 7;
    EXPECT_EQ(m.facets, Concat({second, moved}));
    Expect_Vertex_Is(m, 7, 3);
    Expect_Vertex_Is(m, 3, 3);
    ASSERT_EQ(m.vertex_infos.size(), 8u);
    // The adjacency is rebuilt for the split mesh.
    EXPECT_EQ(std::set<int>(m.valences[7].begin(), m.valences[7].end()), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(std::set<int>(m.valences[3].begin(), m.valences[3].end()), (std::set<int>{4, 5, 6}));
    EXPECT_EQ(m.vertex_facets.size(), 8u);
}

TEST(SeparateDegenerateVertices, ThreeConesAtOneApex) {
    // Cone k is the closed fan of four facets around apex 0 over the ring 4k+1 .. 4k+4. Facets interleave, so
    // the cones' first slots come in cone order: cone 0 keeps the apex, cones 1 and 2 get 13 and 14.
    std::vector<int> facets;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) facets.insert(facets.end(), {0, 4 * k + 1 + i, 4 * k + 1 + (i + 1) % 4});
    TriMesh m = Mesh(13, facets);
    EXPECT_EQ(Separate(m), "1 degenerate vertices are seperated\n");
    ASSERT_EQ(m.num_v, 15);
    for (int f = 0; f < m.num_f; ++f)
        EXPECT_EQ(m.facets[3 * f], f % 3 == 0 ? 0 : 12 + f % 3) << "facet " << f;
    for (int c = 1; c < 3 * m.num_f; ++c)
        if (c % 3) {
            EXPECT_EQ(m.facets[c], facets[c]);
        }
    Expect_Vertex_Is(m, 13, 0);
    Expect_Vertex_Is(m, 14, 0);
}

TEST(SeparateDegenerateVertices, RefusesCornersOutOfRange) {
    TriMesh m = Mesh(3, {0, 1, 3});
    testing::internal::CaptureStdout();
    const Status st = Separate_Degenerate_Vertices(m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(out, "Error: Separate_Degenerate_Vertices: facet 0 has vertex index 3 outside 0 .. 2\n");
    EXPECT_EQ(m.facets, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(m.num_v, 3);
}

TEST(RemoveUnreferencedVertices, DropsUnusedVerticesAndRenumbers) {
    TriMesh m = Mesh(7, {2, 3, 5, 5, 3, 6});  // 0, 1 and 4 are unused
    testing::internal::CaptureStdout();
    const Status st = Remove_Unreferenced_Vertices(m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(st.ok) << st.message;
    ASSERT_EQ(m.num_v, 4);
    EXPECT_EQ(m.num_f, 2);
    EXPECT_EQ(m.facets, (std::vector<int>{0, 1, 2, 2, 1, 3}));
    ASSERT_EQ(m.vertices.size(), 12u);
    ASSERT_EQ(m.vertex_colors.size(), 12u);
    ASSERT_EQ(m.vertex_infos.size(), 4u);
    const int kept[] = {2, 3, 5, 6};
    for (int v = 0; v < 4; ++v) Expect_Vertex_Is(m, v, kept[v]);
    EXPECT_EQ(m.valences.size(), 4u);  // adjacency follows the new numbering

    TriMesh none = Mesh(3, {});
    ASSERT_TRUE(Remove_Unreferenced_Vertices(none).ok);
    EXPECT_EQ(none.num_v, 0);
    EXPECT_TRUE(none.vertices.empty() && none.vertex_colors.empty() && none.vertex_infos.empty());
}

TEST(MeshRepair, BothPassesLeaveDenseUsedVerticesThatKeepTheirData) {
    // A bow tie (two triangles meeting at vertex 2), then vertices 5 and 6 that no facet uses, then a
    // triangle.
    TriMesh m = Mesh(10, {0, 1, 2, 2, 3, 4, 7, 8, 9});
    EXPECT_EQ(Separate(m), "1 degenerate vertices are seperated\n");
    ASSERT_EQ(m.num_v, 11);
    EXPECT_EQ(m.facets, (std::vector<int>{0, 1, 2, 10, 3, 4, 7, 8, 9}));
    ASSERT_TRUE(Remove_Unreferenced_Vertices(m).ok);
    ASSERT_EQ(m.num_v, 9);
    EXPECT_EQ(m.facets, (std::vector<int>{0, 1, 2, 8, 3, 4, 5, 6, 7}));
    std::vector<bool> used(m.num_v, false);
    for (int c : m.facets) {
        ASSERT_GE(c, 0);
        ASSERT_LT(c, m.num_v);
        used[c] = true;
    }
    for (int v = 0; v < m.num_v; ++v) EXPECT_TRUE(used[v]) << v;
    const int origin[] = {0, 1, 2, 3, 4, 7, 8, 9, 2};
    for (int v = 0; v < m.num_v; ++v) Expect_Vertex_Is(m, v, origin[v]);
}

}  // namespace
