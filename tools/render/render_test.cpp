// Tests of the renderer against the generator's own answers: its true mesh seen through its cameras must
// cover exactly the pixels that its ray caster found on the object.
#include "tools/render/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/scene.h"
#include "common/test_depth_file.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// One small generated scene for all tests of this program (shared, read only), with absolute paths in its
// scene file; what the tests write goes to a folder of the process's own.
class RenderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("kelvane_render_test_" + std::to_string(getpid())));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        std::string error;
        scene_ = new fs::path(kelvane_test::Shared_Scene("small_blob", "--preset small --object blob",
                                                         kelvane_test::ScenePaths::kAbsolute, &error));
        ASSERT_FALSE(scene_->empty()) << error;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete scene_;
    }
    static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
    static std::string Scene_Path(const std::string& name) { return (*scene_ / name).string(); }

    void Load(TriMesh& mesh, Scene& scene) {
        testing::internal::CaptureStdout();
        const bool ok = Load_PLY(mesh, Scene_Path("truth.ply")) && Load_Scene(scene, Scene_Path("scene.txt"));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        for (Camera& c : scene.cameraList) {
            Update_Intrinsics(c);
            Update_Projection(c);
        }
    }

    static fs::path* dir_;
    static fs::path* scene_;
};
fs::path* RenderTest::dir_ = nullptr;
fs::path* RenderTest::scene_ = nullptr;

TEST_F(RenderTest, SilhouetteOfTheTrueMeshIsTheGeneratorsMask) {
    TriMesh mesh;
    Scene scene;
    Load(mesh, scene);
    for (int view : {0, 5}) {
        cv::Mat depth;
        char name[64];
        std::snprintf(name, sizeof name, "depth/view_%03d.depth", view);
        ASSERT_TRUE(kelvane_test::Read_True_Depth(Scene_Path(name), depth)) << name;
        Rendering r;
        ASSERT_TRUE(Render_Mesh(mesh, scene.cameraList[view], depth.cols, depth.rows, r));
        ASSERT_EQ(r.image.size(), depth.size());
        // Plain background: non-zero depth is the object.
        cv::Mat mask = depth > 0.0f;
        long long object = cv::countNonZero(mask), mismatched = 0, outside_band = 0;
        for (int y = 0; y < depth.rows; ++y)
            for (int x = 0; x < depth.cols; ++x) {
                const bool drawn = r.coverage.at<uchar>(y, x) != kRenderEmpty;
                if (drawn == (mask.at<uchar>(y, x) != 0)) continue;
                ++mismatched;
                // A pixel that differs must lie on the mask's edge: its 3 x 3 neighbourhood holds both.
                bool in = false, out = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = std::clamp(y + dy, 0, depth.rows - 1),
                                  xx = std::clamp(x + dx, 0, depth.cols - 1);
                        (mask.at<uchar>(yy, xx) ? in : out) = true;
                    }
                if (!(in && out)) ++outside_band;
            }
        EXPECT_GT(object, 5000) << "view " << view;
        EXPECT_EQ(outside_band, 0) << "view " << view;
        // The facets are about a pixel across, so the edge differs in a small share of its pixels only.
        EXPECT_LT(mismatched, object / 50) << "view " << view;
        // An outward-oriented closed mesh shows front faces only.
        EXPECT_EQ(r.back_pixels, 0) << "view " << view;
        EXPECT_EQ(r.front_pixels, cv::countNonZero(r.coverage)) << "view " << view;
    }
}

TEST_F(RenderTest, InsideOutMeshShowsBackFacesInTheirOwnColour) {
    TriMesh mesh;
    Scene scene;
    Load(mesh, scene);
    const cv::Size size = scene.imgList[2].size();
    Rendering right, reversed;
    ASSERT_TRUE(Render_Mesh(mesh, scene.cameraList[2], size.width, size.height, right));
    for (int f = 0; f < mesh.num_f; ++f) std::swap(mesh.facets[3 * f + 1], mesh.facets[3 * f + 2]);
    ASSERT_TRUE(Render_Mesh(mesh, scene.cameraList[2], size.width, size.height, reversed));
    // Turned inside out, the mesh shows its inner side: the far half, all of it back faces.
    EXPECT_EQ(reversed.front_pixels, 0);
    EXPECT_GT(reversed.back_pixels, right.front_pixels * 9 / 10);
    const cv::Scalar front_mean = cv::mean(right.image, right.coverage);
    const cv::Scalar back_mean = cv::mean(reversed.image, reversed.coverage);
    EXPECT_GT(back_mean[2], 2 * back_mean[0]);  // red (BGR) against grey
    EXPECT_LT(std::fabs(front_mean[2] - front_mean[0]), 0.2 * front_mean[2]);
}

TEST_F(RenderTest, OrbitViewsFrameTheWholeMeshAroundTheScenesUp) {
    TriMesh mesh;
    Scene scene;
    Load(mesh, scene);
    // The ring looks at the object from 20 degrees above: its mean up is the world's z.
    const Vec3d up = Mean_Up(scene.cameraList);
    EXPECT_GT(up.z, 0.99);
    // Away from the origin, the circle still goes around the mesh's own centre.
    const Vec3d shift{30, -20, 10};
    for (int i = 0; i < mesh.num_v; ++i) {
        mesh.vertices[3 * i] += shift.x;
        mesh.vertices[3 * i + 1] += shift.y;
        mesh.vertices[3 * i + 2] += shift.z;
    }
    std::vector<Camera> cameras;
    const Vec3d first = Camera_Centre(scene.cameraList[0]) + shift;
    ASSERT_TRUE(Orbit_Cameras(mesh, 6, 200, 150, 30.0, up, &first, cameras));
    ASSERT_EQ(cameras.size(), 6u);
    for (size_t k = 0; k < cameras.size(); ++k) {
        Rendering r;
        ASSERT_TRUE(Render_Mesh(mesh, cameras[k], 200, 150, r));
        EXPECT_GT(r.front_pixels, 200 * 150 / 5) << k;
        // Nothing on the picture's border: the whole mesh is in view.
        cv::Mat inner = r.coverage.clone();
        inner(cv::Rect(1, 1, 198, 148)).setTo(0);
        EXPECT_EQ(cv::countNonZero(inner), 0) << k;
        EXPECT_EQ(r.back_pixels, 0) << k;
    }
    // The first view is on the side of the scene's first camera, 30 degrees up.
    // (The blob's centre is within 0.2 of the origin, which moves these directions by a few degrees.)
    const Vec3d c0 = Camera_Centre(cameras[0]) - shift, s0 = Camera_Centre(scene.cameraList[0]);
    EXPECT_GT(Dot(c0, s0) / (Norm(c0) * Norm(s0)), std::cos(15 * M_PI / 180));
    EXPECT_NEAR(std::asin(c0.z / Norm(c0)) * 180 / M_PI, 30.0, 5.0);
}

TEST_F(RenderTest, ProgramWritesThePicturesItNames) {
    const std::string out = Path("pictures");
    const auto r = kelvane_test::Run_Program(
        "Kelvane_render", "'" + Scene_Path("truth.ply") + "' --scene '" + Scene_Path("scene.txt") +
                              "' --views 1,3 --side-by-side --overlay --orbit 2 --size 160x120 --out '" +
                              out + "' --name true");
    ASSERT_EQ(r.status, 0) << r.output;
    const cv::Mat photo = cv::imread(Scene_Path("images/view_001.png"));
    struct Want {
        std::string file;
        int w, h;
    };
    const Want want[] = {{"true_view_001.png", photo.cols, photo.rows},
                         {"true_view_001_side.png", 2 * photo.cols, photo.rows},
                         {"true_view_001_overlay.png", photo.cols, photo.rows},
                         {"true_view_003.png", photo.cols, photo.rows},
                         {"true_orbit_00.png", 160, 120},
                         {"true_orbit_01.png", 160, 120}};
    for (const Want& w : want) {
        const std::string path = out + "/" + w.file;
        EXPECT_NE(r.output.find("wrote " + path + "\n"), std::string::npos) << w.file << "\n" << r.output;
        const cv::Mat img = cv::imread(path);
        EXPECT_EQ(img.cols, w.w) << w.file;
        EXPECT_EQ(img.rows, w.h) << w.file;
    }
    // Views larger than --max-size are drawn scaled down.
    const auto small = kelvane_test::Run_Program(
        "Kelvane_render", "'" + Scene_Path("truth.ply") + "' --scene '" + Scene_Path("scene.txt") +
                              "' --views 2 --overlay --max-size 100 --out '" + out + "' --name small");
    ASSERT_EQ(small.status, 0) << small.output;
    for (const char* file : {"small_view_002.png", "small_view_002_overlay.png"}) {
        const cv::Mat img = cv::imread(out + "/" + file);
        EXPECT_EQ(img.cols, 100) << file;
        EXPECT_EQ(img.rows, photo.rows * 100 / photo.cols) << file;
    }
    // The side-by-side picture holds the photo on its left.
    const cv::Mat side = cv::imread(out + "/true_view_001_side.png");
    EXPECT_EQ(cv::norm(side(cv::Rect(0, 0, photo.cols, photo.rows)), photo, cv::NORM_INF), 0.0);

    struct Bad {
        std::string args;
        int status;
        std::string expected;
    };
    const Bad bad[] = {
        {"", 2, "Error: no mesh given"},
        {"m.ply --out x", 2, "Error: give --scene, --orbit or both"},
        {"m.ply --out x --orbit 2 --overlay", 2, "need --scene"},
        {"m.ply --out x --orbit 0", 2, "--orbit needs"},
        {"m.ply --out x --scene s --views 1,a", 2, "--views needs"},
        {"m.ply --out x --orbit 2 --size 10", 2, "--size needs"},
        {"m.ply --out x --orbit 2 --colour", 2, "unknown option --colour"},
        {"'" + Path("none.ply") + "' --out '" + out + "' --orbit 1", 1, "not found"},
        {"'" + Scene_Path("truth.ply") + "' --out '" + out + "' --scene '" + Scene_Path("scene.txt") +
             "' --views 99",
         1, "there is no view 99"},
    };
    for (const Bad& b : bad) {
        const auto res = kelvane_test::Run_Program("Kelvane_render", b.args);
        EXPECT_EQ(res.status, b.status) << b.args << "\n" << res.output;
        EXPECT_NE(res.output.find(b.expected), std::string::npos) << b.args << "\n" << res.output;
    }
}

}  // namespace
