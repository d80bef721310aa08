// The subdivision pass through the rasteriser: which facets it splits and what it prints.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "common/test_cameras.h"
#include "refine/level_passes.h"
#include "refine/level_test_mesh.h"

namespace {

constexpr int kW = 160, kH = 120;

std::vector<Camera> Cameras(int count) {
    std::vector<Camera> cams;
    for (int i = 0; i < count; ++i)
        cams.push_back(kelvane_test::Camera_At(100, 100, kW / 2, kH / 2, {0.1 * i, 0, 0}));
    return cams;
}

std::string Subdivide(TriMesh& mesh, const std::vector<Camera>& cams, bool* ok = nullptr) {
    testing::internal::CaptureStdout();
    const Status st = Subdivide_Visible_Facets(mesh, cams, kW, kH);
    const std::string out = testing::internal::GetCapturedStdout();
    if (ok) *ok = st.ok;
    return out;
}

TEST(RenderCameraMaps, FacetsFacingTheCameraCoverTheirPixels) {
    const TriMesh mesh = kelvane_test::Square_Facing_Cameras(2.0f);  // 40 x 40 pixels
    CameraMaps maps;
    ASSERT_TRUE(Render_Camera_Maps(mesh, Cameras(1)[0], kW, kH, maps).ok);
    ASSERT_EQ(maps.facet.size(), static_cast<size_t>(kW * kH));
    int covered[2] = {0, 0};
    for (int f : maps.facet)
        if (f >= 0) ++covered[f];
    EXPECT_GT(covered[0], 700);
    EXPECT_GT(covered[1], 700);
    EXPECT_LE(covered[0] + covered[1], 41 * 41);
    // Distances are interpolated in the image between the corners', all sqrt(27) away.
    EXPECT_NEAR(maps.distance[60 * kW + 80], std::sqrt(27.0f), 1e-5f);
    EXPECT_EQ(maps.facet[5 * kW + 5], -1);
    EXPECT_EQ(maps.distance[5 * kW + 5], FLT_MAX);
}

TEST(SubdivideVisibleFacets, SplitsWhatTwoCamerasSeeLargeInUpToTwoCycles) {
    // 800 pixels per facet: cycle 0 splits both, cycle 1 splits their 200-pixel pieces again.
    TriMesh big = kelvane_test::Square_Facing_Cameras(2.0f);
    bool ok = false;
    EXPECT_EQ(Subdivide(big, Cameras(2), &ok),
              "subdividing at level 0 : 2 facets\nsubdividing at level 1 : 8 facets\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(big.num_f, 32);
    EXPECT_EQ(big.num_v, 25);

    // 0.4 x 0.4: about 32 pixels per facet, too small from the start.
    TriMesh small = kelvane_test::Square_Facing_Cameras(0.4f);
    EXPECT_EQ(Subdivide(small, Cameras(3)), "stop dividing\n");
    EXPECT_EQ(small.num_f, 2);

    // 0.8 x 0.8: 128 pixels per facet, split once; the 32-pixel pieces stop the second cycle.
    TriMesh middle = kelvane_test::Square_Facing_Cameras(0.8f);
    EXPECT_EQ(Subdivide(middle, Cameras(2)), "subdividing at level 0 : 2 facets\nstop dividing\n");
    EXPECT_EQ(middle.num_f, 8);
}

TEST(SubdivideVisibleFacets, OneCameraOrAHullCornerNeverSplits) {
    TriMesh seen_once = kelvane_test::Square_Facing_Cameras(2.0f);
    EXPECT_EQ(Subdivide(seen_once, Cameras(1)), "stop dividing\n");
    TriMesh on_hull = kelvane_test::Square_Facing_Cameras(2.0f);
    on_hull.vertex_infos[0].on_hull = true;  // a corner of both facets
    EXPECT_EQ(Subdivide(on_hull, Cameras(3)), "stop dividing\n");
    EXPECT_EQ(on_hull.num_f, 2);
    TriMesh empty;
    EXPECT_EQ(Subdivide(empty, Cameras(2)), "stop dividing\n");
}

}  // namespace
