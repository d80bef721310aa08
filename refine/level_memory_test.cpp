// The two passes of a refinement level run out of memory (under an address-space limit, with the
// allocator's free blocks taken): each returns a failed status whose message is the one "Error: " line it
// printed, and nothing escapes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_address_space.h"
#include "common/test_cameras.h"
#include "refine/level_passes.h"

namespace {

constexpr int kW = 160, kH = 120;

// A square of side 2 at distance 5 in front of the cameras, two facets facing them.
TriMesh Square() {
    TriMesh m;
    m.vertices = {-1, -1, 5, 1, -1, 5, 1, 1, 5, -1, 1, 5};
    m.facets = {0, 2, 1, 0, 3, 2};
    m.num_v = 4;
    m.num_f = 2;
    m.vertex_colors.assign(12, 0);
    m.vertex_infos.resize(4);
    return m;
}

TEST(RefineLevelOutOfMemory, EachPassFailsWithItsErrorLine) {
    const std::vector<Camera> cams = {kelvane_test::Camera_At(100, 100, kW / 2, kH / 2, {0, 0, 0}),
                                      kelvane_test::Camera_At(100, 100, kW / 2, kH / 2, {0.1, 0, 0})};
    const std::vector<cv::Mat> imgs = {cv::Mat(kH, kW, CV_8UC1, cv::Scalar(50)),
                                       cv::Mat(kH, kW, CV_8UC1, cv::Scalar(60))};
    const std::vector<std::vector<int>> neighbors = {{1}, {0}};
    TriMesh mesh = Square();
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
        Status st;
        bool limited = false, escaped = false;
        testing::internal::CaptureStdout();
        {
            kelvane_test::AddressSpaceLimit limit(0);
            limited = limit.ok();
            limit.Take_Free_Memory();
            try {
                st = c.pass();
            } catch (...) {
                escaped = true;
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(limited);
        EXPECT_FALSE(escaped) << "an exception escaped the pass";
        EXPECT_FALSE(st.ok) << out;
        EXPECT_EQ(st.message, c.line);
        const size_t at = out.find("Error: ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), c.line + "\n") << out;
    }
}

}  // namespace
