#include "common/image_resample.h"

#include <gtest/gtest.h>

#include "common/test_cameras.h"

namespace {

// Grey value 2 x + 10 at column x (rows alike).
cv::Mat Ramp(int w, int h) {
    cv::Mat img(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at<unsigned char>(y, x) = static_cast<unsigned char>(2 * x + 10);
    return img;
}

TEST(ResampleLevelImage, AlignedLevelPixelsShowTheScaledCameraPositions) {
    const cv::Mat src = Ramp(64, 48);
    for (const double s : {0.5, 0.25}) {
        SCOPED_TRACE(s);
        cv::Mat aligned, plain;
        ASSERT_TRUE(Resample_Level_Image(src, s, true, aligned).ok);
        ASSERT_TRUE(Resample_Level_Image(src, s, false, plain).ok);
        ASSERT_EQ(aligned.size(), cv::Size(static_cast<int>(64 * s), static_cast<int>(48 * s)));
        ASSERT_EQ(plain.size(), aligned.size());
        // Away from the edges the ramp is reproduced at u / s, resp. at (u + 0.5) / s - 0.5.
        for (int u = 2; u < aligned.cols - 2; ++u) {
            EXPECT_EQ(aligned.at<unsigned char>(3, u), 2 * (u / s) + 10) << u;
            EXPECT_EQ(plain.at<unsigned char>(3, u), 2 * ((u + 0.5) / s - 0.5) + 10) << u;
        }
    }
}

TEST(ResampleLevelImage, BoxMeanKeepsFlatImagesAndSpreadsAnImpulse) {
    cv::Mat flat(30, 41, CV_8UC1, cv::Scalar(77)), out;
    ASSERT_TRUE(Resample_Level_Image(flat, 0.25, true, out).ok);
    EXPECT_EQ(out.size(), cv::Size(10, 8));  // 41 / 4 and 30 / 4 to the nearest integer
    EXPECT_EQ(cv::countNonZero(out != 77), 0);

    // At scale 0.5 the box of two source pixels centred on pixel 2u takes 1/4, 1/2, 1/4 of 2u - 1, 2u, 2u + 1.
    cv::Mat impulse(8, 16, CV_8UC1, cv::Scalar(0));
    impulse.col(6).setTo(200);
    impulse.col(9).setTo(200);
    ASSERT_TRUE(Resample_Level_Image(impulse, 0.5, true, out).ok);
    EXPECT_EQ(out.at<unsigned char>(2, 3), 100);  // centre 6
    EXPECT_EQ(out.at<unsigned char>(2, 4), 50);   // centre 8: 9 at its edge
    EXPECT_EQ(out.at<unsigned char>(2, 5), 50);   // centre 10
    EXPECT_EQ(out.at<unsigned char>(2, 2), 0);
}

TEST(ResampleLevelImage, FullScaleCopiesAndBadInputsFail) {
    const cv::Mat src = Ramp(20, 10);
    for (const bool aligned : {false, true}) {
        cv::Mat out;
        ASSERT_TRUE(Resample_Level_Image(src, 1.0, aligned, out).ok);
        EXPECT_EQ(cv::countNonZero(out != src), 0);
        EXPECT_NE(out.data, src.data);
        EXPECT_FALSE(Resample_Level_Image(src, 0.0, aligned, out).ok);
        EXPECT_EQ(Resample_Level_Image(src, 1.5, aligned, out).ok, !aligned);
        EXPECT_FALSE(Resample_Level_Image(cv::Mat(10, 20, CV_8UC3), 0.5, aligned, out).ok);
        EXPECT_FALSE(Resample_Level_Image(cv::Mat(), 0.5, aligned, out).ok);
    }
}

// The adapted camera sees a point where the resized image shows what the original showed there.
TEST(ResampleToSize, CameraFollowsTheResizedPixelGrid) {
    Camera cam = kelvane_test::Axis_Camera(100.0, 31.5, 23.5);
    const Vec3d X{0.07, -0.03, 1.0};
    const Pixel2d before = Project_Point(cam, X);
    cv::Mat out;
    Resample_To_Size(Ramp(64, 48), cam, 32, 16, out);
    EXPECT_EQ(out.size(), cv::Size(32, 16));
    EXPECT_DOUBLE_EQ(cam.fx, 50.0);
    EXPECT_DOUBLE_EQ(cam.fy, 100.0 / 3.0);
    const Pixel2d after = Project_Point(cam, X);  // uses P: recomputed
    EXPECT_NEAR(after.u, (before.u + 0.5) * 0.5 - 0.5, 1e-9);
    EXPECT_NEAR(after.v, (before.v + 0.5) / 3.0 - 0.5, 1e-9);
}

}  // namespace
