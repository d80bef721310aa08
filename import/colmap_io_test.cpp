#include <gtest/gtest.h>

#include <sstream>

#include "import/import_test_util.h"
#include "import/sparse_reconstruction.h"

namespace {

using import_test::Contains;
using import_test::TempDir;
using import_test::Write_Text;

const char* kCameras =
    "# Camera list with one line of data per camera:\n"
    "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
    "1 PINHOLE 64 48 100 110 32.5 24.5\n"
    "2 SIMPLE_RADIAL 64 48 90 31 23 0.01\n";

// Image 3 names a camera that the model does not hold; point 8 names image 4, which does not exist; point
// 9 is seen only in image 3.
const char* kImages =
    "# Image list with two lines of data per image:\n"
    "1 1 0 0 0 0 0 5 1 a.png\n"
    "10.5 20.5 7 30.5 40.5 8\n"
    "2 0.7071067811865476 0 0.7071067811865476 0 1 2 3 2 sub/b.png\n"
    "11.5 21.5 7\n"
    "3 1 0 0 0 0 0 0 9 c.png\n"
    "5 5 9\n";

const char* kPoints =
    "# 3D point list\n"
    "7 0.1 0.2 0.3 255 128 0 0.5 1 0 2 0\n"
    "8 1 2 3 0 0 0 0.1 1 1 4 0\n"
    "9 4 5 6 1 2 3 0.2 3 0\n";

struct Result {
    Status status;
    std::string output;
};

Result Read(const std::string& cameras, const std::string& images, const std::string& points,
            SparseReconstruction& rec) {
    std::istringstream c(cameras), i(images), p(points);
    testing::internal::CaptureStdout();
    Result r{Read_COLMAP_Text(c, i, p, rec), ""};
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ColmapReader, ReadsIntrinsicsPosesAndTracksWithThePixelShift) {
    SparseReconstruction rec;
    const Result r = Read(kCameras, kImages, kPoints, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(rec.format, SparseFormat::kColmap);
    EXPECT_EQ(rec.image_names, (std::vector<std::string>{"a.png", "sub/b.png"}));

    const SparseCamera& a = rec.cameras[0];
    EXPECT_TRUE(a.has_intrinsics);
    EXPECT_EQ(a.fx, 100.0);
    EXPECT_EQ(a.fy, 110.0);
    EXPECT_EQ(a.cx, 32.0);  // 32.5 - 0.5
    EXPECT_EQ(a.cy, 24.0);
    EXPECT_EQ(a.width, 64);
    EXPECT_EQ(a.height, 48);
    EXPECT_TRUE(a.distortion.empty());
    EXPECT_EQ(a.t[2], 5.0f);

    const SparseCamera& b = rec.cameras[1];
    EXPECT_EQ(b.fx, 90.0);
    EXPECT_EQ(b.fy, 90.0);
    EXPECT_EQ(b.cx, 30.5);
    EXPECT_EQ(b.cy, 22.5);
    EXPECT_EQ(b.distortion, (std::vector<double>{0.01}));
    EXPECT_FLOAT_EQ(b.radial, 0.01f);
    // Quaternion (cos 45, 0, sin 45, 0): 90 degrees about y; t taken as it stands (world to camera).
    const float want[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(b.R[k], want[k], 1e-6) << k;
    EXPECT_EQ(b.t[0], 1.0f);
    EXPECT_EQ(b.t[2], 3.0f);

    // Point 8 is dropped; point 9 stays without observations (its only image was skipped).
    ASSERT_EQ(rec.points.size(), 2u);
    EXPECT_EQ(rec.points[1], (std::array<float, 4>{4, 5, 6, 0}));
    EXPECT_EQ(rec.point_colors, (std::vector<int>{255, 128, 0, 1, 2, 3}));
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1}));
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 0}));
    EXPECT_EQ(rec.measurement_pos[0], (std::array<float, 2>{10.0f, 20.0f}));
    EXPECT_EQ(rec.measurement_pos[1], (std::array<float, 2>{11.0f, 21.0f}));

    EXPECT_TRUE(Contains(r.output, "Warning: images.txt: line 6: image 3 (c.png) refers to camera 9"));
    EXPECT_TRUE(Contains(r.output,
                         "Warning: points3D.txt: 1 points name an image that the model does not hold "
                         "(first: point 8 on line 3)"));
    EXPECT_TRUE(Contains(r.output, "2 cameras; 2 3D points; 2 projections\n"));
}

TEST(ColmapReader, DistortionIsCarriedWithOneWarning) {
    SparseReconstruction rec;
    const Result r = Read(
        "1 OPENCV 64 48 100 101 32.5 24.5 0.1 0.2 0.003 0.004\n"
        "2 RADIAL 64 48 90 31 23 0.01 0.02\n"
        "3 SIMPLE_PINHOLE 64 48 80 30 20\n",
        "1 1 0 0 0 0 0 5 1 a.png\n\n2 1 0 0 0 0 0 5 2 b.png\n\n3 1 0 0 0 0 0 5 3 c.png\n\n",
        "1 0 0 0 0 0 0 0\n", rec);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(rec.cameras[0].distortion, (std::vector<double>{0.1, 0.2, 0.003, 0.004}));
    EXPECT_EQ(rec.cameras[0].fy, 101.0);
    EXPECT_EQ(rec.cameras[1].distortion, (std::vector<double>{0.01, 0.02}));
    EXPECT_EQ(rec.cameras[2].fx, 80.0);
    EXPECT_EQ(rec.cameras[2].cx, 29.5);
    EXPECT_TRUE(rec.cameras[2].distortion.empty());
    size_t warnings = 0;
    for (size_t at = r.output.find("Warning: "); at != std::string::npos;
         at = r.output.find("Warning: ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(Contains(r.output, "undistorted images are expected"));
}

TEST(ColmapReader, MalformedModelsFail) {
    const std::string images2 = "1 1 0 0 0 0 0 5 1 a.png\n10 20 7\n2 1 0 0 0 0 0 5 1 b.png\n11 21 7\n";
    const std::string points1 = "7 0 0 0 0 0 0 0 1 0 2 0\n";
    struct Case {
        const char* name;
        std::string cameras, images, points, expected;
    };
    const Case cases[] = {
        {"unsupported model", "1 FISHEYE 64 48 1 2 3\n", images2, points1,
         "Error: cameras.txt: line 1: camera 1 uses the camera model FISHEYE, which is not supported"},
        {"too many parameters", "1 PINHOLE 64 48 1 2 3 4 5\n", images2, points1,
         "PINHOLE takes 4 parameters"},
        {"too few parameters", "1 PINHOLE 64 48 1 2 3\n", images2, points1,
         "line 1: the line ends where parameter of camera 1 (PINHOLE takes 4) was expected"},
        {"zero image size", "1 PINHOLE 0 48 1 2 3 4\n", images2, points1, "image size 0 x 48"},
        {"camera twice", "1 PINHOLE 64 48 1 2 3 4\n1 PINHOLE 64 48 1 2 3 4\n", images2, points1,
         "camera 1 is defined twice"},
        {"quaternion not numeric", "1 PINHOLE 64 48 1 2 3 4\n", "1 1 0 zero 0 0 0 5 1 a.png\n\n", points1,
         "Error: images.txt: line 1: the quaternion of image 1 is not a valid number: \"zero\""},
        {"image without name", "1 PINHOLE 64 48 1 2 3 4\n", "1 1 0 0 0 0 0 5 1\n\n", points1,
         "image 1 has no name"},
        {"points line missing", "1 PINHOLE 64 48 1 2 3 4\n", images2 + "3 1 0 0 0 0 0 5 1 c.png\n", points1,
         "line 5: the POINTS2D line of image 3 is missing"},
        {"points not in threes", "1 PINHOLE 64 48 1 2 3 4\n", "1 1 0 0 0 0 0 5 1 a.png\n10 20 7 30 40\n",
         points1, "line 2: the line ends where a POINTS2D entry (X Y POINT3D_ID) of image 1 was expected"},
        {"image twice", "1 PINHOLE 64 48 1 2 3 4\n", images2 + "1 1 0 0 0 0 0 5 1 c.png\n\n", points1,
         "image 1 is defined twice"},
        {"track index out of range", "1 PINHOLE 64 48 1 2 3 4\n", images2, "7 0 0 0 0 0 0 0 1 3\n",
         "point 7: its track names 2D point 3 of image 1, which has 1 2D points"},
        {"track disagrees with images.txt", "1 PINHOLE 64 48 1 2 3 4\n", images2, "6 0 0 0 0 0 0 0 1 0\n",
         "2D point 0 of image 1 belongs to point 7"},
        {"track entry cut", "1 PINHOLE 64 48 1 2 3 4\n", images2, "7 0 0 0 0 0 0 0 1 0 2\n",
         "Error: points3D.txt: line 1: the line ends where a track entry (IMAGE_ID POINT2D_IDX) of point 7"},
        {"colour missing", "1 PINHOLE 64 48 1 2 3 4\n", images2, "7 0 0 0 0 0\n", "the colour of point 7"},
        {"one usable image", "1 PINHOLE 64 48 1 2 3 4\n",
         "1 1 0 0 0 0 0 5 1 a.png\n\n2 1 0 0 0 0 0 5 5 b.png\n\n", "7 0 0 0 0 0 0 0\n",
         "Error: images.txt: the model holds 1 usable images; at least 2 are needed"},
        {"no point", "1 PINHOLE 64 48 1 2 3 4\n", images2, "# nothing\n",
         "the model holds no usable 3D point"},
    };
    for (const Case& c : cases) {
        SparseReconstruction rec;
        const Result r = Read(c.cameras, c.images, c.points, rec);
        EXPECT_FALSE(r.status) << c.name;
        EXPECT_TRUE(Contains(r.status.message, c.expected)) << c.name << ": " << r.status.message;
    }
}

TEST(ColmapReader, FolderIsDetectedByItsThreeFiles) {
    TempDir dir;
    Write_Text(dir / "sparse/cameras.txt", kCameras);
    Write_Text(dir / "sparse/images.txt", kImages);
    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    const Status incomplete = Read_Sparse_Reconstruction(dir / "sparse", rec);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(incomplete.message,
              "Error: " + (dir / "sparse") +
                  ": a folder must hold a COLMAP text model (cameras.txt, images.txt, points3D.txt)");

    Write_Text(dir / "binary/cameras.bin", "");
    testing::internal::CaptureStdout();
    const Status binary = Read_Sparse_Reconstruction(dir / "binary", rec);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(binary.message, "this one holds a binary model")) << binary.message;

    Write_Text(dir / "sparse/points3D.txt", kPoints);
    testing::internal::CaptureStdout();
    const Status st = Read_Sparse_Reconstruction(dir / "sparse", rec);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(rec.cameras.size(), 2u);
    // Messages name the files in the folder.
    EXPECT_TRUE(Contains(out, "Warning: " + (dir / "sparse/images.txt") + ": line 6:"));
}

}  // namespace
