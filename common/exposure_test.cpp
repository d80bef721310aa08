/*
 * Checks the gain on single images around each threshold, then the stretching of a mixed set
 * together with its report line. The images are nearly uniform with 10000 pixels, so a handful of
 * bright pixels decides on which side of the 999 per mille quantile the image falls.
 */
#include "common/exposure.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 100 x 100 image of value `base` whose first `bright` pixels (row order) hold `peak`.
cv::Mat Image_With_Peak(int base, int bright, int peak) {
    cv::Mat img(100, 100, CV_8UC1, cv::Scalar(base));
    // The index runs along rows of 100, so k = 10 is row 0, column 10.
    for (int k = 0; k < bright; ++k) img.at<unsigned char>(k / 100, k % 100) = static_cast<unsigned char>(peak);
    return img;
}

TEST(ExposureTest, GainFollowsTheBrightestPixelsOfUnderexposedImagesOnly) {
    const struct {
        const char* what;
        cv::Mat img;
        double gain;
    } cases[] = {
        {"well exposed", Image_With_Peak(200, 0, 0), 1.0},
        {"quantile at the bound", Image_With_Peak(128, 0, 0), 1.0},
        {"just under the bound", Image_With_Peak(127, 0, 0), 192.0 / 127.0},
        {"dark", Image_With_Peak(64, 0, 0), 3.0},
        // 10 of 10000 pixels (0.1 %) lie above the quantile and do not count; 11 do.
        {"a few highlights", Image_With_Peak(64, 10, 255), 3.0},
        {"highlights over 0.1 %", Image_With_Peak(64, 11, 255), 1.0},
        {"very dark, capped", Image_With_Peak(20, 0, 0), 4.0},
        {"black", Image_With_Peak(0, 0, 0), 4.0},
        {"empty", cv::Mat(), 1.0},
        {"colour", cv::Mat(10, 10, CV_8UC3, cv::Scalar(10, 10, 10)), 1.0},
        {"float", cv::Mat(10, 10, CV_32FC1, cv::Scalar(0.1)), 1.0},
    };
    // With 11 highlights only 9989 pixels are at most 64, one short of the 9990 needed, so the
    // quantile jumps to 255 and the gain stays 1.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Exposure_Gain(c.img), c.gain) << c.what;
}

TEST(ExposureTest, StretchMultipliesOnlyUnderexposedImagesAndSaysSo) {
    cv::Mat dark = Image_With_Peak(64, 10, 255);
    // One darker pixel shows that the gain is linear: 33 times 3 is 99, checked below. It does not
    // move the quantile, which stays at 64.
    dark.at<unsigned char>(99, 99) = 33;
    const cv::Mat bright = Image_With_Peak(150, 0, 0);
    // The vector's first two entries share pixels with dark and bright, which the checks on
    // untouched and uncopied data below rely on.
    std::vector<cv::Mat> images = {dark, bright, Image_With_Peak(96, 0, 0)};
    const ExposureStretch s = Stretch_Underexposed_Images(images);
    EXPECT_EQ(s.stretched, 2);
    // The smallest gain comes from the third image, 192 / 96 = 2, and the largest from the first,
    // 192 / 64 = 3.
    EXPECT_DOUBLE_EQ(s.min_gain, 2.0);
    EXPECT_DOUBLE_EQ(s.max_gain, 3.0);
    EXPECT_EQ(images[0].at<unsigned char>(50, 50), 192);
    EXPECT_EQ(images[0].at<unsigned char>(99, 99), 99);
    EXPECT_EQ(images[0].at<unsigned char>(0, 0), 255);  // saturated, not wrapped
    EXPECT_EQ(images[0].type(), CV_8UC1);
    EXPECT_EQ(images[2].at<unsigned char>(7, 7), 192);
    EXPECT_EQ(dark.at<unsigned char>(50, 50), 64) << "the caller's image was written";
    // An equal data pointer proves that the image was skipped altogether, not multiplied by 1 into
    // a new buffer.
    EXPECT_EQ(images[1].data, bright.data) << "a well exposed image was copied";
    EXPECT_EQ(Exposure_Stretch_Line(s, images.size()),
              "stretching the contrast of 2 of 3 underexposed images (gain 2 to 3)");

    std::vector<cv::Mat> none = {bright};
    const ExposureStretch n = Stretch_Underexposed_Images(none);
    EXPECT_EQ(n.stretched, 0);
    // A count of zero gives an empty string, which the reporting function takes as nothing to
    // print.
    EXPECT_EQ(Exposure_Stretch_Line(n, none.size()), "");
}

}  // namespace
