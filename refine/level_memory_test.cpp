// The two passes of a refinement level run out of memory (under an address-space limit, with the
// allocator's free blocks taken): each returns a failed status whose message is the one "Error: " line it
// printed, and nothing escapes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_address_space.h"
#include "common/test_cameras.h"
#include "common/test_support.h"
#include "refine/level_passes.h"
#include "refine/level_test_mesh.h"

namespace {

constexpr int kW = 160, kH = 120;

TEST(RefineLevelOutOfMemory, EachPassFailsWithItsErrorLine) {
    const std::vector<Camera> cams = {kelvane_test::Camera_At(100, 100, kW / 2, kH / 2, {0, 0, 0}),
                                      kelvane_test::Camera_At(100, 100, kW / 2, kH / 2, {0.1, 0, 0})};
    const std::vector<cv::Mat> imgs = {cv::Mat(kH, kW, CV_8UC1, cv::Scalar(50)),
                                       cv::Mat(kH, kW, CV_8UC1, cv::Scalar(60))};
    const std::vector<std::vector<int>> neighbors = {{1}, {0}};
    TriMesh mesh = kelvane_test::Square_Facing_Cameras();
    // Unlimited runs first: they start the worker threads, which could not start under the limit.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Subdivide_Visible_Facets(mesh, cams, kW, kH).ok);
    ASSERT_TRUE(Refine_TriMesh_At_Level(mesh, cams, imgs, neighbors, 1, true).ok);
    testing::internal::GetCapturedStdout();

    const struct {
        const char* name;
        std::function<Status()> pass;
        std::string line;
    } cases[] = {
        {"subdivision", [&] { return Subdivide_Visible_Facets(mesh, cams, kW, kH); },
         "Error: not enough memory for the subdivision"},
        {"refinement", [&] { return Refine_TriMesh_At_Level(mesh, cams, imgs, neighbors, 1, true); },
         "Error: not enough memory for the refinement of the level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const auto call = kelvane_test::Call_Without_Memory<Status>(c.pass);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(call.limited);
        EXPECT_FALSE(call.escaped) << "an exception escaped the pass";
        kelvane_test::Expect_Failed_With_Line(call.result, out, c.line);
    }
}

}  // namespace
