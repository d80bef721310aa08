/*
 * Checks Load_Scene from the scene text to the decoded images, through real files in a temporary
 * folder and, at the end, through a stream that cannot seek. The fixture makes two small images
 * and builds scene text around their paths; a test alters one part of that text, loads it, and
 * compares the status, the scene and the printed lines. Standard output is captured around each
 * load and must be collected before the next capture starts. Failing loads are also checked for
 * the absence of the "images have been loaded" line, so that line has to stay behind the image and
 * camera checks.
 */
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
        // The base set-up comes first because the images below are written into dir_.
        TempDirTest::SetUp();
        cv::Mat grey(6, 8, CV_8UC1);
        // Each pixel encodes its place as 10 * row + column, at most 57 here, and PNG loses
        // nothing, so a test can name the exact value it expects.
        for (int r = 0; r < grey.rows; ++r)
            for (int c = 0; c < grey.cols; ++c)
                grey.at<unsigned char>(r, c) = static_cast<unsigned char>(10 * r + c);
        cv::imwrite((dir_ / "a.png").string(), grey);
        // A colour file next to the grey one, so that loading it shows the conversion to one
        // channel.
        cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(30, 60, 90));
        cv::imwrite((dir_ / "b.png").string(), colour);
    }
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // The name is fixed: a second call in the same test replaces the earlier scene file.
    std::string Write(const std::string& text) {
        const std::string path = (dir_ / "scene.txt").string();
        std::ofstream(path) << text;
        return path;
    }
    std::string A() const { return (dir_ / "a.png").string(); }
    std::string B() const { return (dir_ / "b.png").string(); }
    // The intrinsics are one string in the order fx fy cx cy, so a case can put a bad value at any
    // of the four places while the pose stays valid.
    std::string CameraLine(const std::string& image,
                           const std::string& intrinsics = "1000 1000 320 240") const {
        return image + " 1 0 0 0 1 0 0 0 1 0.5 -0.25 2 " + intrinsics + "\n";
    }
    // Supplies the file up to and including the box; the caller adds the neighbour lines, complete
    // or faulty. The second camera has its own intrinsics so that a mix-up of the cameras shows.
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
    const Box3 box{{-1, -2, 3}, {1, 2, 6}};
    EXPECT_EQ(scene.BoundingBox, box);
    ASSERT_EQ(scene.cameraList.size(), 2u);
    EXPECT_EQ(scene.paths[1], B());
    EXPECT_EQ(scene.cameraList[1].fy, 950.0);
    EXPECT_EQ(scene.cameraList[1].cx, 300.5);
    EXPECT_EQ(scene.cameraList[0].t[1], -0.25);
    EXPECT_EQ(scene.cameraList[0].P[0], 0.0);  // derived matrices are left for the consumer
    EXPECT_EQ(scene.imgList[0].type(), CV_8UC1);
    // Row 2, column 3 of the pattern from SetUp: 10 * 2 + 3 = 23.
    EXPECT_EQ(scene.imgList[0].at<unsigned char>(2, 3), 23);
    EXPECT_EQ(scene.imgList[1].channels(), 1);  // colour files are read as grey
    EXPECT_EQ(scene.image_neighbors, (std::vector<std::vector<int>>{{1}, {0}}));
}

TEST_F(SceneFileTest, LayoutAndNeighbourLineNumbersDoNotMatter) {
    Scene scene;
    testing::internal::CaptureStdout();
    // After the cameras, the box takes six numbers across the line break, "-1 1 -2 2 3 6". Then "7
    // 2 1 0" is a neighbour line labelled 7 with two entries, 1 and 0, and "9 0" is one labelled 9
    // with none. The labels match no image; the lists are assigned by position.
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
    // With a count of 0 there are no camera or neighbour lines, and the box follows directly.
    const Status st = Load_Scene(scene, Write("0\n\n0 1 0 1 0 1\n"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_NE(out.find("0 images have been loaded"), std::string::npos);
    EXPECT_EQ(scene.BoundingBox.max.x, 1.0);
}

TEST_F(SceneFileTest, InvalidNeighbourIndicesAreSkippedWithOneWarningEach) {
    Scene scene;
    testing::internal::CaptureStdout();
    // Image 0 announces four neighbours: 1 is kept, 2 is beyond the last index 1, -1 is negative
    // and 0 is the image itself. That makes three warnings, and the load still succeeds.
    const Status st = Load_Scene(scene, Write(TwoImageScene("0 4 1 2 -1 0\n1 0\n")));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(scene.image_neighbors[0], (std::vector<int>{1}));
    EXPECT_TRUE(scene.image_neighbors[1].empty());
    size_t warnings = 0;
    // Each search starts one character after the previous hit, so every warning is counted once.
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
    // expected is a fragment of the returned message, enough to tell which check refused the file.
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // A valid box for the cases whose fault lies elsewhere, so that they do not fail for lack of
    // one.
    const std::string box = "0 1 0 1 0 1\n";
    // The last rows pin the rotation checks. Rows (1, 0, 0) and (0.6, 0.8, 0) both have unit
    // length but the dot product 0.6; the reflection has orthonormal rows and the determinant -1.
    // The row with 1.001 has the squared length 1.002001: the 1e-3 tolerance applies to the
    // square, where the error is about twice that of the length. The oversized counts are refused
    // up front because the size of a file is known.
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
        {"rotation of zeros", "1\n" + A() + " 0 0 0 0 0 0 0 0 0 0 0 0 1000 1000 320 240\n" + box + "0 0\n",
         "camera line 1 does not hold a rotation: row 1 is not a unit vector"},
        {"reflection", "1\n" + A() + " 1 0 0 0 1 0 0 0 -1 0 0 0 1000 1000 320 240\n" + box + "0 0\n",
         "camera line 1 does not hold a rotation: its determinant is not +1"},
        {"rows not orthogonal",
         "1\n" + A() + " 1 0 0 0.6 0.8 0 0 0 1 0 0 0 1000 1000 320 240\n" + box + "0 0\n",
         "camera line 1 does not hold a rotation: rows 1 and 2 are not orthogonal"},
        {"row off unit by 2e-3",
         "1\n" + A() + " 1 0 0 0 1.001 0 0 0 1 0 0 0 1000 1000 320 240\n" + box + "0 0\n",
         "camera line 1 does not hold a rotation: row 2 is not a unit vector"},
    };
    for (const Case& c : cases) {
        // A new scene for each case, so nothing read by one reaches the next.
        Scene scene;
        testing::internal::CaptureStdout();
        const std::string path = Write(c.text);
        const Status st = Load_Scene(scene, path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok) << c.name;
        // The line must be printed with the path in front; the next check looks for the specific
        // reason in the returned message.
        EXPECT_NE(out.find("Error: " + path + ": "), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(st.message.find(c.expected), std::string::npos) << c.name << ": " << st.message;
        EXPECT_EQ(out.find("images have been loaded"), std::string::npos) << c.name;
    }
}

// A rotation written with six significant digits is a rotation.
TEST_F(SceneFileTest, RotationRoundedToSixDigitsLoads) {
    Scene scene;
    testing::internal::CaptureStdout();
    // A turn of 45 degrees about y. The first row has the squared length 2 * 0.707107^2 =
    // 1.0000006, far inside the tolerance of 1e-3; a much tighter tolerance would refuse files
    // written with few digits.
    const Status st = Load_Scene(
        scene, Write("1\n" + A() + " 0.707107 0 0.707107 0 1 0 -0.707107 0 0.707107 0 0 0 1000 1000 4 3\n" +
                     "0 1 0 1 0 1\n0 0\n"));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.ok) << st.message;
}

// Image files whose header claims a size beyond the image library's limits: the library refuses to decode
// them (by throwing), and the load fails with a line naming the image.
TEST_F(SceneFileTest, ImageWithAHugeHeaderSizeFailsWithItsName) {
    const std::string pgm = (dir_ / "wide.pgm").string();
    // The header promises 2000000 pixels but only 64 bytes follow. The message expected below
    // speaks of the size, not of missing data.
    std::ofstream(pgm, std::ios::binary) << "P5\n2000000 1\n255\n" << std::string(64, '\x7f');
    const std::string png = (dir_ / "huge.png").string();
    // Signature, IHDR of 1000000 x 1000000 grey pixels, a small IDAT and IEND, with their checksums.
    const char kPng[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x0f\x42\x40\x00\x0f\x42\x40"
        "\x08\x00\x00\x00\x00\x79\x06\x67\xa1\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x40\x05\x00"
        "\x00\x10\x00\x01\x39\xbd\x8f\x65\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    // The data holds zero bytes, at which << would stop, so it is written by length. The minus 1
    // leaves out the terminating zero of the literal.
    std::ofstream(png, std::ios::binary).write(kPng, sizeof(kPng) - 1);
    for (const std::string& image : {pgm, png}) {
        Scene scene;
        testing::internal::CaptureStdout();
        const Status st = Load_Scene(scene, Write("1\n" + CameraLine(image) + "0 1 0 1 0 1\n0 0\n"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok) << image;
        // Both formats must end in the same line, although the library reads them with different
        // decoders.
        EXPECT_EQ(st.message, "Error: " + image +
                                  ": the image cannot be decoded: the size in its header is beyond what the "
                                  "image library reads");
        EXPECT_NE(out.find(st.message + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("images have been loaded"), std::string::npos);
    }
}

// A stream that cannot seek or tell its size, as a pipe: counts are bounded by the data it delivers.
using kelvane_test::Unseekable_Buffer;

// The size of this stream cannot be asked for, so the counts cannot be checked in advance as they
// are for a file. A huge count must then end in a message about the line where the data ran out,
// without space being set aside for the whole count first.
TEST_F(SceneFileTest, StreamOfUnknownSizeLoadsAndShortOnesFail) {
    const struct {
        std::string text;
        std::string error;  // empty: loads
    } cases[] = {
        {TwoImageScene("0 1 1\n1 1 0\n"), ""},
        {"1000000000000\n" + CameraLine(A()) + CameraLine(B()), "camera line 3 is short or malformed"},
        {TwoImageScene("0 1000000000000 1\n1 0\n"), "neighbour line 1 is short or malformed"},
    };
    for (const auto& c : cases) {
        Unseekable_Buffer buf(c.text);
        // The stream only borrows the buffer, so buf is declared first and outlives it.
        std::istream in(&buf);
        Scene scene;
        testing::internal::CaptureStdout();
        // "pipe" stands where a path would in the error lines, since a stream has no name of its
        // own.
        const Status st = Load_Scene(scene, in, "pipe");
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.error.empty()) {
            ASSERT_TRUE(st.ok) << st.message;
            EXPECT_NE(out.find("2 images have been loaded\n"), std::string::npos);
            EXPECT_EQ(scene.image_neighbors, (std::vector<std::vector<int>>{{1}, {0}}));
            // The images are decoded for a stream source too; 8 is the width of b.png.
            EXPECT_EQ(scene.imgList[1].cols, 8);
        } else {
            EXPECT_EQ(st.message, "Error: pipe: " + c.error);
        }
    }
}

}  // namespace
