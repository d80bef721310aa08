// The scene-file reader on its own (no image is decoded, the camera hook runs in file order and can stop
// the read) and the reading of one image or its size. The checks of the file's content are exercised
// through Load_Scene in scene_test.cpp.
#include "common/scene_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_support.h"

namespace {

std::string Camera_Line(const std::string& image, const std::string& fx = "1000") {
    return image + " 1 0 0 0 1 0 0 0 1 0.5 -0.25 2 " + fx + " 1000 320 240\n";
}

struct ReadResult {
    Status status;
    std::string output;
};

ReadResult Read(Scene& scene, const std::string& text, const SceneCameraHook& hook = nullptr) {
    std::istringstream in(text);
    testing::internal::CaptureStdout();
    ReadResult r;
    r.status = Read_Scene_File(scene, in, "s.sfm", hook);
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ReadSceneFile, ReadsEverythingButThePixels) {
    // The images do not exist: the reader does not look at them.
    const std::string text = "3\n" + Camera_Line("none/a.png") + Camera_Line("none/b.png", "900") +
                             Camera_Line("none/c.png") + "-1 1 -2 2 3 6\n0 2 1 2\n1 1 0\n2 0\n";
    Scene scene;
    scene.imgList.resize(5);  // stale images of an earlier scene are dropped
    const ReadResult r = Read(scene, text);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(r.output, "3 images have been loaded\nBounding Box: -1 1 -2 2 3 6\n");
    EXPECT_TRUE(scene.imgList.empty());
    EXPECT_EQ(scene.paths, (std::vector<std::string>{"none/a.png", "none/b.png", "none/c.png"}));
    ASSERT_EQ(scene.cameraList.size(), 3u);
    EXPECT_EQ(scene.cameraList[1].fx, 900.0);
    EXPECT_EQ(scene.cameraList[2].t[1], -0.25);
    EXPECT_EQ(scene.BoundingBox, (std::array<float, 6>{-1, -2, 3, 1, 2, 6}));
    EXPECT_EQ(scene.image_neighbors, (std::vector<std::vector<int>>{{1, 2}, {0}, {}}));
}

TEST(ReadSceneFile, HookRunsAfterEachCheckedCameraAndItsFailureStopsTheRead) {
    const std::string text = "3\n" + Camera_Line("a.png") + Camera_Line("b.png") + Camera_Line("c.png", "0") +
                             "0 1 0 1 0 1\n0 0\n1 0\n2 0\n";
    // Every camera in order, up to the one whose line fails its checks: the hook never sees it.
    {
        Scene scene;
        std::vector<std::string> seen;
        const ReadResult r = Read(scene, text, [&](std::size_t i) {
            seen.push_back(scene.paths[i]);
            EXPECT_EQ(scene.cameraList.size(), i + 1);
            return Status::Ok();
        });
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.output, "Error: s.sfm: camera line 3 has a focal length that is not positive\n");
        EXPECT_EQ(seen, (std::vector<std::string>{"a.png", "b.png"}));
    }
    // A failing hook stops the read at its camera: the faulty line after it is not reached.
    {
        Scene scene;
        const ReadResult r = Read(scene, text, [](std::size_t i) {
            return i == 1 ? Status::Error("Error: stop at 1") : Status::Ok();
        });
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.status.message, "Error: stop at 1");
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(scene.paths.size(), 2u);
    }
}

class SceneImageTest : public kelvane_test::TempDirTest {};

TEST_F(SceneImageTest, LoadsGreyOrFailsWithItsLine) {
    cv::imwrite(Path("colour.png"), cv::Mat(5, 7, CV_8UC3, cv::Scalar(10, 20, 30)));
    std::ofstream(Path("text.png")) << "not an image";
    cv::Mat img;
    testing::internal::CaptureStdout();
    const Status ok = Load_Scene_Image(Path("colour.png"), img);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(ok) << ok.message;
    EXPECT_EQ(img.type(), CV_8UC1);
    EXPECT_EQ(img.size(), cv::Size(7, 5));

    for (const std::string name : {"text.png", "absent.png"}) {
        testing::internal::CaptureStdout();
        const Status st = Load_Scene_Image(Path(name), img);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: fail to load " + Path(name) + "\n");
        EXPECT_EQ(st.message, "Error: fail to load " + Path(name));
        EXPECT_TRUE(img.empty()) << name;
    }
}

TEST_F(SceneImageTest, SizeComesFromTheHeaderOrADecodeWithTheLoadersLines) {
    cv::imwrite(Path("a.png"), cv::Mat(5, 7, CV_8UC1, cv::Scalar(3)));
    cv::imwrite(Path("b.jpg"), cv::Mat(9, 16, CV_8UC3, cv::Scalar(3, 4, 5)));  // no header reading: decoded
    std::ofstream(Path("text.png")) << "not an image";
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, cv::Size>>{{"a.png", {7, 5}}, {"b.jpg", {16, 9}}}) {
        cv::Size size;
        testing::internal::CaptureStdout();
        const Status st = Read_Scene_Image_Size(Path(name), size);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(st) << st.message;
        EXPECT_EQ(size, expected) << name;
    }
    for (const std::string name : {"text.png", "absent.png"}) {
        cv::Size size;
        testing::internal::CaptureStdout();
        const Status st = Read_Scene_Image_Size(Path(name), size);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: fail to load " + Path(name) + "\n");
        EXPECT_EQ(st.message, "Error: fail to load " + Path(name));
    }
}

}  // namespace
