#include "refine/input_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/test_cameras.h"
#include "refine/level_test_mesh.h"

namespace {

// The refined mesh stays within the initial mesh's box grown by half its diagonal: the square of side 2 at
// z = 5 has a diagonal of 2 sqrt(2), so its vertices may move up to sqrt(2) beyond it and no farther.
TEST(RefinedMeshCheck, KeepsVerticesWithinTheInitialMeshsGrownBox) {
    Scene scene;
    scene.imgList = {cv::Mat(48, 64, CV_8UC1, cv::Scalar(128))};
    scene.paths = {"a.png"};
    scene.cameraList = {kelvane_test::Axis_Camera(100.0, 32.0, 24.0)};
    scene.BoundingBox = {{-1, -1, 4}, {1, 1, 6}};
    TriMesh mesh = kelvane_test::Square_Facing_Cameras(2.0f);
    MeshRegion region;
    testing::internal::CaptureStdout();
    const Status checked = Check_Refine_Inputs(scene, mesh, "square.ply", region);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(checked) << checked.message;

    const struct {
        float x;
        std::string error;  // "" when the vertex may stay
    } cases[] = {
        {-1.0f - 1.40f, ""},
        {-1.0f - 1.42f,
         "Error: the refined mesh has a vertex that left the region of the initial mesh: vertex 0 at (-2.42, "
         "-1, "
         "5) lies outside the initial mesh's bounding box grown by half its diagonal"},
        {std::numeric_limits<float>::quiet_NaN(), "Error: the refined mesh has a vertex that is not finite"},
    };
    for (const auto& c : cases) {
        TriMesh refined = mesh;
        refined.vertices[0] = c.x;
        testing::internal::CaptureStdout();
        const Status st = Check_Refined_Mesh(refined, region);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st.ok, c.error.empty()) << c.x;
        EXPECT_EQ(st.message, c.error);
        EXPECT_EQ(out, c.error.empty() ? "" : c.error + "\n");
    }
}

}  // namespace
