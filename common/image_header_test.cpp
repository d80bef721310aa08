/*
 * Runs Read_Image_Header_Size on files made in a temporary folder, some encoded by cv::imwrite and
 * some spelled out byte by byte. Accepted files must report the size that cv::imread finds.
 * Refused files must also leave the caller's size untouched. A last test sets one of the
 * environment limits for a single call and expects a refusal of a file accepted just before.
 */
#include "common/image_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace {

class ImageHeaderTest : public kelvane_test::TempDirTest {
  protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the path.
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    std::string Image(const std::string& name, const cv::Mat& img, const std::vector<int>& params = {}) {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(cv::imwrite(Path(name), img, params)) << name;
        return Path(name);
    }
};

cv::Mat Pattern(int w, int h, int type) {
    cv::Mat m(h, w, type);
    cv::randu(m, 0, 200);
    return m;
}

// Every size the header gives is the size that decoding the file gives.
TEST_F(ImageHeaderTest, GivesTheDecodedSizeOfCompletePngAndPnmFiles) {
    // 7 x 3 grey pixels need exactly the 21 bytes appended. One comment stands before the width
    // and one between width and height, so both are skipped by the number reader.
    const std::string pgm_with_comments = "P5\n# made by hand\n7 # width\n3\n255\n" + std::string(21, '\x40');
    const std::vector<std::string> files = {
        Image("grey.png", Pattern(33, 17, CV_8UC1)),  Image("colour.png", Pattern(1, 640, CV_8UC3)),
        Image("deep.png", Pattern(20, 10, CV_16UC1)), Image("alpha.png", Pattern(9, 11, CV_8UC4)),
        Image("grey.pgm", Pattern(31, 5, CV_8UC1)),   Image("colour.ppm", Pattern(12, 13, CV_8UC3)),
        Write("comments.pgm", pgm_with_comments),
    };
    for (const std::string& file : files) {
        cv::Size size;
        ASSERT_TRUE(Read_Image_Header_Size(file, size)) << file;
        const cv::Mat decoded = cv::imread(file, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(decoded.empty()) << file;
        EXPECT_EQ(size, decoded.size()) << file;
    }
}

// Whatever the header cannot vouch for is left to a decode.
TEST_F(ImageHeaderTest, LeavesEverythingElseToADecode) {
    const std::string png = kelvane_test::Read_File(Image("base.png", Pattern(40, 30, CV_8UC1)));
    std::string bad_crc = png;
    bad_crc[20] ^= 0x01;  // a bit of the height, under the IHDR checksum
    // The end chunk takes 12 bytes: length, type and checksum of 4 each, with no data. Without it
    // the chunk walk arrives exactly at the end of the file and fails there.
    std::string no_iend = png.substr(0, png.size() - 12);
    // Sizes are picked to hit one rule where possible: the short PGM has 15 of its 16 bytes, while
    // the 16-bit one has all 2 x 2 x 2 = 8, so its maximum value alone rules it out.
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a PNG cut short", Write("cut.png", png.substr(0, png.size() / 2))},
        {"a PNG without its end chunk", Write("no_iend.png", no_iend)},
        {"a PNG whose header fails its checksum", Write("crc.png", bad_crc)},
        {"a PGM whose pixel data is short", Write("short.pgm", "P5\n4 4\n255\n" + std::string(15, 'x'))},
        {"a 16-bit PGM", Write("deep.pgm", "P5\n2 2\n65535\n" + std::string(8, 'x'))},
        {"an ASCII PGM", Write("ascii.pgm", "P2\n2 1\n255\n1 2\n")},
        {"a PGM beyond the image library's width",
         Write("wide.pgm", "P5\n2000000 1\n255\n" + std::string(64, 'x'))},
        {"a JPEG", Image("photo.jpg", Pattern(16, 8, CV_8UC1))},
        {"text", Write("text.png", "not an image at all, but long enough for a header")},
        {"a missing file", Path("absent.png")},
        {"a folder", dir_.string()},
    };
    for (const auto& c : cases) {
        // No image has a negative size, so any write to size on a failing path shows up below.
        cv::Size size(-1, -1);
        EXPECT_FALSE(Read_Image_Header_Size(c.path, size)) << c.name;
        EXPECT_EQ(size, cv::Size(-1, -1)) << c.name;
    }
}

TEST_F(ImageHeaderTest, LimitsSetInTheEnvironmentLeaveTheSizeToADecode) {
    const std::string file = Image("grey.png", Pattern(8, 6, CV_8UC1));
    cv::Size size;
    ASSERT_TRUE(Read_Image_Header_Size(file, size));
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "16", 1);
    // The result is kept and the variable removed before the check, so the limit does not reach
    // later tests in this process.
    const bool read = Read_Image_Header_Size(file, size);
    unsetenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    EXPECT_FALSE(read);
}

}  // namespace
