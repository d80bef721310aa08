// What the per-level refinement refuses before it hands anything to the photometric refinement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_cameras.h"
#include "refine/level_passes.h"
#include "refine/level_test_mesh.h"

namespace {

// Each case breaks one precondition and compares the whole output, so an extra or repeated line
// fails the test as well as a missing one.
TEST(RefineTriMeshAtLevel, RefusesLevelsItCannotPackAndLeavesTheMeshAlone) {
    // 40 and 30 are half the width and height of the image below, whose constructor takes rows
    // before columns.
    const Camera cam = kelvane_test::Camera_At(100, 100, 40, 30, {0, 0, 0});
    const cv::Mat img(60, 80, CV_8UC1, cv::Scalar(50));
    // One set of lists serves cases with no image and with three, because the refusal comes before
    // the lists are read.
    const std::vector<std::vector<int>> neighbors = {{1}, {0}};
    const struct {
        const char* name;
        std::vector<Camera> cameras;
        std::vector<cv::Mat> images;
        std::string expected;
    } cases[] = {
        {"no image", {}, {}, "Error: imgList.size() <= 0\n"},
        {"more cameras than images", {cam, cam}, {img}, "Error: cameraList.size() != imgList.size()\n"},
        {"images of two sizes",
         {cam, cam, cam},
         {img, cv::Mat(30, 40, CV_8UC1), cv::Mat(30, 40, CV_8UC1)},
         "Error: current version does not support image with different size\n"
         "Error: current version does not support image with different size\n"},
        {"colour image",
         {cam, cam},
         {img, cv::Mat(60, 80, CV_8UC3)},
         "Error: Refine_TriMesh_At_Level: an image is not 8-bit grey\n"},
    };
    for (const auto& c : cases) {
        TriMesh mesh = kelvane_test::Square_Facing_Cameras();
        testing::internal::CaptureStdout();
        const Status st = Refine_TriMesh_At_Level(mesh, c.cameras, c.images, neighbors, 3, false);
        // In the case of two sizes the first image sets the size and the other two differ from it,
        // hence two equal lines.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
        EXPECT_FALSE(st.ok) << c.name;
        EXPECT_EQ(mesh.vertices, kelvane_test::Square_Facing_Cameras().vertices) << c.name;
        // The helper mesh starts without adjacency, so lists that are still empty show that the
        // call returned before Compute_Valences.
        EXPECT_TRUE(mesh.valences.empty()) << c.name;
    }
}

// Zero iterations: the vertices come back unchanged and the adjacency is up to date.
TEST(RefineTriMeshAtLevel, ZeroIterationsKeepTheVerticesAndRebuildTheAdjacency) {
    const std::vector<Camera> cams = {kelvane_test::Camera_At(100, 100, 40, 30, {0, 0, 0}),
                                      kelvane_test::Camera_At(100, 100, 40, 30, {0.1, 0, 0})};
    const std::vector<cv::Mat> imgs = {cv::Mat(60, 80, CV_8UC1, cv::Scalar(50)),
                                       cv::Mat(60, 80, CV_8UC1, cv::Scalar(60))};
    TriMesh mesh = kelvane_test::Square_Facing_Cameras();
    testing::internal::CaptureStdout();
    const Status st = Refine_TriMesh_At_Level(mesh, cams, imgs, {{1}, {0}}, 0, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    // Compared exactly, without a tolerance: with no iteration to move them, the coordinates must
    // come back bit for bit.
    EXPECT_EQ(mesh.vertices, kelvane_test::Square_Facing_Cameras().vertices);
    // Facets {0, 2, 1} and {0, 3, 2} share the edge between 0 and 2, so those two vertices have
    // three neighbours each, while 1 and 3 have two.
    EXPECT_EQ(mesh.num_valences, (std::vector<int>{3, 2, 3, 2}));
}

}  // namespace
