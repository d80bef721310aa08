/*
 * Checks, on small hand-made meshes, the neighbour lists, facet lists and warnings that
 * Compute_Valences produces, and which fields Clear leaves alone. Mesh turns a flat index list
 * into a TriMesh, and Valences runs the rebuild and hands back its printed text. The tests compare
 * whole lists, so the order of the entries counts as well as their content.
 */
#include "common/trimesh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lists = std::vector<std::vector<int>>;

TriMesh Mesh(int num_v, std::vector<int> facets) {
    TriMesh m;
    m.num_v = num_v;
    // Taken before the list is moved into the mesh below, after which its size can no longer be
    // relied on.
    m.num_f = static_cast<int>(facets.size() / 3);
    m.vertices.assign(3 * num_v, 0.0f);
    m.vertex_colors.assign(3 * num_v, 0);
    m.vertex_infos.resize(num_v);
    m.facets = std::move(facets);
    return m;
}

// The captured text stands for the warnings: an empty string means that no facet was skipped.
std::string Valences(TriMesh& m) {
    testing::internal::CaptureStdout();
    Compute_Valences(m);
    return testing::internal::GetCapturedStdout();
}

// In the "side order" case, facet (3, 0, 1) adds the sides 3-0, 3-1 and 1-0; facet (3, 2, 1) then
// adds 3-2 and 1-2 and meets 3-1 again, so vertex 1 lists 3, 0, 2.
TEST(ComputeValences, NeighboursInFirstMetOrderAndFacetsPerVertex) {
    const struct {
        const char* name;
        TriMesh mesh;
        Lists valences;
        Lists vertex_facets;
    } cases[] = {
        {"no facets", Mesh(3, {}), {{}, {}, {}}, {{}, {}, {}}},
        {"single facet", Mesh(3, {0, 1, 2}), {{1, 2}, {0, 2}, {0, 1}}, {{0}, {0}, {0}}},
        // The shared side (1, 2) gives one entry at each end; vertex 4 is used by no facet.
        {"two facets sharing a side, one unused vertex",
         Mesh(5, {0, 1, 2, 2, 1, 3}),
         {{1, 2}, {0, 2, 3}, {0, 1, 3}, {2, 1}, {}},
         {{0}, {0, 1}, {0, 1}, {1}, {}}},
        // Sides are taken as (a, b), (a, c), (c, b).
        {"side order",
         Mesh(4, {3, 0, 1, 3, 2, 1}),
         {{3, 1}, {3, 0, 2}, {3, 1}, {0, 1, 2}},
         {{0}, {0, 1}, {1}, {0, 1}}},
    };
    // Taken by value, since the table is const and the rebuild writes into the mesh.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Valences(c.mesh), "");
        EXPECT_EQ(c.mesh.valences, c.valences);
        EXPECT_EQ(c.mesh.vertex_facets, c.vertex_facets);
        ASSERT_EQ(c.mesh.num_valences.size(), c.valences.size());
        for (std::size_t i = 0; i < c.valences.size(); ++i)
            EXPECT_EQ(c.mesh.num_valences[i], static_cast<int>(c.valences[i].size()));
    }
}

TEST(ComputeValences, RebuildsRatherThanAppends) {
    TriMesh m = Mesh(4, {0, 1, 2});
    Valences(m);
    // Still one facet, so num_f stays right. Vertex 2 is now unused and must lose its old entries.
    m.facets = {0, 1, 3};
    Valences(m);
    EXPECT_EQ(m.valences, (Lists{{1, 3}, {0, 3}, {}, {0, 1}}));
    EXPECT_EQ(m.vertex_facets, (Lists{{0}, {0}, {}, {0}}));
    EXPECT_EQ(m.num_valences, (std::vector<int>{2, 2, 0, 2}));
}

TEST(ComputeValences, DegenerateAndOutOfRangeFacets) {
    // A facet with a repeated corner makes no vertex its own neighbour; a facet with a corner outside
    // 0 .. num_v - 1 is left out with a warning instead of indexing past the lists.
    TriMesh m = Mesh(3, {0, 0, 1, 0, 1, 7, 1, -1, 2});
    const std::string out = Valences(m);
    EXPECT_EQ(out,
              "Warning: facet 1 has a vertex index out of range, skipped\n"
              "Warning: facet 2 has a vertex index out of range, skipped\n");
    EXPECT_EQ(m.valences, (Lists{{1}, {0}, {}}));
    EXPECT_EQ(m.num_valences, (std::vector<int>{1, 1, 0}));
    // Facet 0 has corners 0, 0, 1 and is entered once per corner, hence twice for vertex 0.
    EXPECT_EQ(m.vertex_facets, (Lists{{0, 0}, {0}, {}}));
}

TEST(Clear, EmptiesTheArraysAndKeepsTheRest) {
    TriMesh m = Mesh(3, {0, 1, 2});
    Valences(m);
    m.num_edges = 1;
    m.edges = {{0, 1}};
    m.facet_edges = {0, -1, -1};
    Clear(m);
    EXPECT_TRUE(m.vertices.empty());
    EXPECT_TRUE(m.vertex_colors.empty());
    EXPECT_TRUE(m.facets.empty());
    EXPECT_TRUE(m.num_valences.empty());
    EXPECT_TRUE(m.valences.empty());
    // The counts outlive the arrays: num_v is still 3 although vertices is now empty.
    EXPECT_EQ(m.num_v, 3);
    EXPECT_EQ(m.num_f, 1);
    EXPECT_EQ(m.vertex_infos.size(), 3u);
    EXPECT_EQ(m.vertex_facets.size(), 3u);
    EXPECT_EQ(m.num_edges, 1);
    EXPECT_EQ(m.edges.size(), 1u);
    EXPECT_EQ(m.facet_edges.size(), 3u);
}

}  // namespace
