#include "refine/level_inputs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TriMesh Mesh_Of_Separate_Facets(int num_f) {
    TriMesh m;
    m.num_v = 3 * num_f;
    m.num_f = num_f;
    m.vertices.assign(3 * m.num_v, 0.0f);
    m.vertex_colors.assign(3 * m.num_v, 0);
    m.vertex_infos.resize(m.num_v);
    for (int i = 0; i < 3 * num_f; ++i) m.facets.push_back(i);
    return m;
}

// A facet map of `pixels` entries holding facet f on counts[f] pixels, -1 (and an out-of-range index) on
// the rest.
std::vector<int> Facet_Map(const std::vector<int>& counts, int pixels) {
    std::vector<int> map(pixels, -1);
    int p = 0;
    for (int f = 0; f < static_cast<int>(counts.size()); ++f)
        for (int k = 0; k < counts[f]; ++k) map[p++] = f;
    map[p] = static_cast<int>(counts.size());
    return map;
}

TEST(VisibilityRule, FiftyPixelsInTwoImagesSplitOffHullFacets) {
    // Pixels of facets 0 .. 4 in each of three cameras.
    const std::vector<std::vector<int>> per_camera = {
        {50, 49, 50, 200, 0},
        {50, 49, 49, 200, 60},
        {10, 49, 49, 200, 0},
    };
    TriMesh mesh = Mesh_Of_Separate_Facets(5);
    mesh.vertex_infos[3 * 3 + 2].on_hull = true;  // one corner of facet 3
    std::vector<int> pixel_count(5, 0), camera_count(5, 0);
    for (const std::vector<int>& counts : per_camera) {
        const std::vector<int> map = Facet_Map(counts, 1000);
        Add_Camera_Coverage(map.data(), map.size(), pixel_count, camera_count);
        EXPECT_EQ(pixel_count, counts);
    }
    EXPECT_EQ(camera_count, (std::vector<int>{2, 0, 1, 3, 1}));
    std::vector<bool> indicator;
    EXPECT_EQ(Mark_Facets_To_Divide(mesh, camera_count, indicator), 1);
    // 50 pixels in two images: split. 49 in all, 50 in one image only, a hull corner: not.
    EXPECT_EQ(indicator, (std::vector<bool>{true, false, false, false, false}));
}

TEST(ImagePairMask, FirstSixUsableNeighboursOneWay) {
    const int n = 9;
    const std::vector<std::vector<int>> neighbors = {
        {1, 2, 3, 4, 5, 6, 7, 8},  // only the first six
        {},                        // no pair
        {0},                       // 2 -> 0
        {9, -1, 3, 0},             // out of range and itself never reach the mask
    };
    const std::vector<unsigned char> mask = Build_Image_Pair_Mask(neighbors, n);
    ASSERT_EQ(mask.size(), static_cast<size_t>(n * n));
    std::vector<std::vector<int>> pairs(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (mask[i * n + j]) pairs[i].push_back(j);
            else EXPECT_EQ(mask[i * n + j], 0);
    EXPECT_EQ(pairs[0], (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(pairs[1].empty());
    EXPECT_EQ(pairs[2], (std::vector<int>{0}));
    EXPECT_EQ(pairs[3], (std::vector<int>{0}));
    for (int i = 4; i < n; ++i) EXPECT_TRUE(pairs[i].empty());  // images without a list
    EXPECT_EQ(mask[1 * n + 0], 0);  // 0 -> 1 does not make 1 -> 0
}

TEST(FlattenValences, ListsConcatenatedWithCountsAndOffsets) {
    TriMesh mesh;
    mesh.valences = {{1, 2}, {}, {0, 1, 3}, {2}};
    const FlatValences flat = Flatten_Valences(mesh);
    EXPECT_EQ(flat.list, (std::vector<int>{1, 2, 0, 1, 3, 2}));
    EXPECT_EQ(flat.counts, (std::vector<int>{2, 0, 3, 1}));
    EXPECT_EQ(flat.offsets, (std::vector<int>{0, 2, 2, 5}));
}

}  // namespace
