#include "common/scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

class SceneFileTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        cv::Mat grey(6, 8, CV_8UC1);
        for (int r = 0; r < grey.rows; ++r)
            for (int c = 0; c < grey.cols; ++c)
                grey.at<unsigned char>(r, c) = static_cast<unsigned char>(10 * r + c);
        cv::imwrite((dir_ / "a.png").string(), grey);
        cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(30, 60, 90));
        cv::imwrite((dir_ / "b.png").string(), colour);
    }
    std::string Write(const std::string& text) {
        const std::string path = (dir_ / "scene.txt").string();
        std::ofstream(path) << text;
        return path;
    }
    std::string A() const { return (dir_ / "a.png").string(); }
    std::string B() const { return (dir_ / "b.png").string(); }
    std::string CameraLine(const std::string& image,
                           const std::string& intrinsics = "1000 1000 320 240") const {
        return image + " 1 0 0 0 1 0 0 0 1 0.5 -0.25 2 " + intrinsics + "\n";
    }
    std::string TwoImageScene(const std::string& neighbours) const {
        return "2\n\n" + CameraLine(A()) + CameraLine(B(), "900 950 300.5 200.25") + "\n-1 1 -2 2 3 6\n\n" +
               neighbours;
    }
};

TEST_F(SceneFileTest, LoadsCamerasImagesBoxAndNeighbours) {
    Scene scene;
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, Write(TwoImageScene("0 1 1\n1 1 0\n")));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_NE(out.find("loading " + (dir_ / "scene.txt").string() + "..."), std::string::npos);
    EXPECT_NE(out.find("2 images have been loaded\n"), std::string::npos);
    // Printed in file order, stored as minimum corner then maximum corner.
    EXPECT_NE(out.find("Bounding Box: -1 1 -2 2 3 6\n"), std::string::npos);
    const std::array<float, 6> box{-1, -2, 3, 1, 2, 6};
    EXPECT_EQ(scene.BoundingBox, box);
    ASSERT_EQ(scene.cameraList.size(), 2u);
    EXPECT_EQ(scene.paths[1], B());
    EXPECT_EQ(scene.cameraList[1].fy, 950.0);
    EXPECT_EQ(scene.cameraList[1].cx, 300.5);
    EXPECT_EQ(scene.cameraList[0].t[1], -0.25);
    EXPECT_EQ(scene.cameraList[0].P[0], 0.0);  // derived matrices are left for the consumer
    EXPECT_EQ(scene.imgList[0].type(), CV_8UC1);
    EXPECT_EQ(scene.imgList[0].at<unsigned char>(2, 3), 23);
    EXPECT_EQ(scene.imgList[1].channels(), 1);  // colour files are read as grey
    EXPECT_EQ(scene.image_neighbors, (std::vector<std::vector<int>>{{1}, {0}}));
}

TEST_F(SceneFileTest, LayoutAndNeighbourLineNumbersDoNotMatter) {
    Scene scene;
    testing::internal::CaptureStdout();
    const std::string text = "2\t" + CameraLine(A()) + CameraLine(B()) + "-1 1\n-2 2 3 6 7 2 1 0 9 0\n";
    const Status st = Load_Scene(scene, Write(text));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(scene.image_neighbors[0], (std::vector<int>{1}));  // index 0 is image 0 itself: dropped
    EXPECT_TRUE(scene.image_neighbors[1].empty());
}

TEST_F(SceneFileTest, EmptySceneStillReadsTheBox) {
    Scene scene;
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, Write("0\n\n0 1 0 1 0 1\n"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_NE(out.find("0 images have been loaded"), std::string::npos);
    EXPECT_EQ(scene.BoundingBox[3], 1.0f);
}

TEST_F(SceneFileTest, InvalidNeighbourIndicesAreSkippedWithOneWarningEach) {
    Scene scene;
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, Write(TwoImageScene("0 4 1 2 -1 0\n1 0\n")));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(scene.image_neighbors[0], (std::vector<int>{1}));
    EXPECT_TRUE(scene.image_neighbors[1].empty());
    size_t warnings = 0;
    for (size_t p = out.find("Warning: "); p != std::string::npos; p = out.find("Warning: ", p + 1))
        ++warnings;
    EXPECT_EQ(warnings, 3u);
}

TEST_F(SceneFileTest, MissingSceneFileCannotBeRead) {
    Scene scene;
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, (dir_ / "absent.txt").string());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.ok);
    EXPECT_NE(out.find((dir_ / "absent.txt").string() + " cannot read\n"), std::string::npos);
    EXPECT_TRUE(scene.cameraList.empty());
}

TEST_F(SceneFileTest, MissingImageStopsTheLoad) {
    Scene scene;
    testing::internal::CaptureStdout();
    const std::string missing = (dir_ / "none.png").string();
    const Status st =
        Load_Scene(scene, Write("2\n" + CameraLine(A()) + CameraLine(missing) + "0 1 0 1 0 1\n0 0\n1 0\n"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.ok);
    EXPECT_NE(out.find("Error: fail to load " + missing + "\n"), std::string::npos);
    EXPECT_EQ(out.find("images have been loaded"), std::string::npos);
}

// Every malformed file fails with an "Error: <path>: ..." line naming what is wrong.
TEST_F(SceneFileTest, MalformedFilesFailWithAMessage) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    const std::string box = "0 1 0 1 0 1\n";
    const std::vector<Case> cases = {
        {"empty file", "", "image count"},
        {"non-numeric count", "two\n", "image count"},
        {"negative count", "-3\n" + box, "negative image count"},
        {"count beyond the file", "100000\n" + CameraLine(A()), "larger than the file can hold"},
        {"short camera line", "1\n" + A() + " 1 0 0 0 1 0 0 0 1 0 0\n", "camera line 1"},
        {"malformed number", "1\n" + A() + " 1 0 0 0 1 0 0 0 1 0 0 x 1000 1000 320 240\n" + box + "0 0\n",
         "camera line 1"},
        {"zero focal length", "1\n" + CameraLine(A(), "0 1000 320 240") + box + "0 0\n", "focal length"},
        {"negative focal length", "1\n" + CameraLine(A(), "1000 -5 320 240") + box + "0 0\n", "focal length"},
        {"missing box", "1\n" + CameraLine(A()), "bounding box"},
        {"short box", "1\n" + CameraLine(A()) + "0 1 0 1\n", "bounding box"},
        {"missing neighbour line", TwoImageScene("0 1 1\n"), "neighbour line 2"},
        {"negative neighbour count", TwoImageScene("0 -1\n1 0\n"), "neighbour count"},
        {"neighbour count beyond the file", TwoImageScene("0 5000 1\n1 0\n"), "neighbour count"},
        {"short neighbour list", TwoImageScene("0 2 1\n"), "neighbour line"},
    };
    for (const Case& c : cases) {
        Scene scene;
        testing::internal::CaptureStdout();
        const std::string path = Write(c.text);
        const Status st = Load_Scene(scene, path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok) << c.name;
        EXPECT_NE(out.find("Error: " + path + ": "), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(st.message.find(c.expected), std::string::npos) << c.name << ": " << st.message;
        EXPECT_EQ(out.find("images have been loaded"), std::string::npos) << c.name;
    }
}

}  // namespace
