#include "common/neighbour_spread.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_cameras.h"

namespace {

using Lists = std::vector<std::vector<int>>;

// n cameras on a ring of radius 2 in the x-z plane, looking at the origin: view k at k * 360 / n degrees.
std::vector<Camera> Ring(int n) {
    std::vector<Camera> cams;
    for (int k = 0; k < n; ++k) {
        const double a = 2.0 * M_PI * k / n;
        cams.push_back(kelvane_test::Look_At_Camera({2.0 * std::cos(a), 0.0, 2.0 * std::sin(a)}, {0, 0, 0}, 300.0));
    }
    return cams;
}

// Each view's k nearest views around the ring, or the next k views in index order when the ring
// is split in halves (as an angle taken in the wrong plane gives).
Lists Nearest_On_Ring(int n, int k) {
    Lists lists(n);
    for (int i = 0; i < n; ++i)
        for (int s = 1; static_cast<int>(lists[i].size()) < k; ++s) {
            lists[i].push_back((i + s) % n);
            if (static_cast<int>(lists[i].size()) < k) lists[i].push_back((i - s + n) % n);
        }
    return lists;
}

TEST(NeighbourSpread, NearestListsPassAndListsAcrossTheRingAreNamed) {
    const std::vector<Camera> ring = Ring(12);
    const NeighbourSpread good = Measure_Neighbour_Spread(ring, Nearest_On_Ring(12, 4), {0, 0, 0});
    EXPECT_EQ(good.listed_views, 12);
    EXPECT_EQ(good.wide_views, 0);
    EXPECT_EQ(Neighbour_Spread_Warning(good), "");

    // The ring split in two halves of six, each view listing the other four or five of its half.
    Lists halves(12);
    for (int i = 0; i < 12; ++i)
        for (int j = 6 * (i / 6); j < 6 * (i / 6) + 6 && halves[i].size() < 4; ++j)
            if (j != i) halves[i].push_back(j);
    const NeighbourSpread wide = Measure_Neighbour_Spread(ring, halves, {0, 0, 0});
    EXPECT_EQ(wide.listed_views, 12);
    EXPECT_EQ(wide.wide_views, 6);  // views 0, 4 and 5 of each half
    ASSERT_GE(wide.example, 0);
    EXPECT_NEAR(wide.example_nearest_degrees, 45.0, 1e-6);  // 30, 30, 60, 60 against 150, 120, 90, 60
    EXPECT_GT(wide.example_listed_degrees, 1.5 * wide.example_nearest_degrees);
    const std::string line = Neighbour_Spread_Warning(wide);
    EXPECT_EQ(line.rfind("Warning: the neighbour lists of ", 0), 0u) << line;
    EXPECT_NE(line.find(" of 12 images"), std::string::npos) << line;
}

TEST(NeighbourSpread, EdgeCasesOfTheLists) {
    struct Case {
        const char* what;
        int ring;
        Lists lists;
        int listed, wide;
    };
    const std::vector<Case> cases = {
        {"empty lists are not judged", 8, Lists(8), 0, 0},
        {"bad indices and the view itself are ignored", 8, Lists{{-1, 0, 8, 1}}, 1, 0},
        {"one view across the ring", 8, Lists{{4}, {0}}, 2, 1},
        {"a repeated near view is not wide", 8, Lists{{1, 1, 1}}, 1, 0},
        {"on a dense ring, 6 degrees against 2 is within the margin", 180, Lists{{3}}, 1, 0},
        {"on a dense ring, 20 degrees against 2 is wide", 180, Lists{{10}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NeighbourSpread s = Measure_Neighbour_Spread(Ring(c.ring), c.lists, {0, 0, 0});
        EXPECT_EQ(s.listed_views, c.listed);
        EXPECT_EQ(s.wide_views, c.wide);
    }
}

TEST(NeighbourSpread, NearestListsReplaceTheFilesOnlyWhenAskedFor) {
    // Nearest first, ties by index: view 0 of a ring of 12 has 1 and 11 at 30 degrees, 2 and 10 at 60.
    const std::vector<Camera> ring = Ring(12);
    const Lists nearest = Nearest_View_Lists(ring, {0, 0, 0}, 4);
    ASSERT_EQ(nearest.size(), 12u);
    EXPECT_EQ(nearest[0], (std::vector<int>{1, 11, 2, 10}));
    const Lists expected = Nearest_On_Ring(12, 4);
    for (int i = 0; i < 12; ++i) {
        std::vector<int> got = nearest[i], want = expected[i];
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "view " << i;
    }
    Lists all = Nearest_View_Lists(Ring(3), {0, 0, 0}, 5);  // asked for more than there are: all others
    for (auto& list : all) std::sort(list.begin(), list.end());
    EXPECT_EQ(all, (Lists{{1, 2}, {0, 2}, {0, 1}}));

    Scene scene;
    scene.cameraList = ring;
    scene.BoundingBox = Box3{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
    const Lists file = {{1, 2, 3}, {2}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    scene.image_neighbors = file;
    Choose_Neighbour_Lists(scene, NeighbourChoice::kFile);
    EXPECT_EQ(scene.image_neighbors, file);
    Choose_Neighbour_Lists(scene, NeighbourChoice::kNearest);  // as many as the longest list: 3
    EXPECT_EQ(scene.image_neighbors, Nearest_View_Lists(ring, {0, 0, 0}, 3));
    scene.image_neighbors = Lists(12);  // empty lists still give every view two to be matched with
    Choose_Neighbour_Lists(scene, NeighbourChoice::kNearest);
    EXPECT_EQ(scene.image_neighbors, Nearest_View_Lists(ring, {0, 0, 0}, 2));
}

}  // namespace
