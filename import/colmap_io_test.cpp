/*
 * Checks the COLMAP model readers by feeding them small models and comparing the filled
 * SparseReconstruction, the returned Status and the text printed on stdout. The same three-image
 * model exists as text constants and as structs that are encoded to bytes, so one form can be held
 * against the other. Failure tables change one detail of a valid model and look for a fragment of
 * the message. Later tests go through real folders: finding the model, running the generator and
 * the import program, and comparing a stored binary model with its text export. Stdout is captured
 * around the reader calls, and a capture has to be closed before the next one starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

#include "import/import_test_util.h"
#include "import/sparse_reconstruction.h"

namespace {

using import_test::Contains;
using import_test::TempDir;
using import_test::Write_Text;

// PINHOLE lists fx fy cx cy, while SIMPLE_RADIAL lists one focal length, then cx cy and a single
// radial coefficient. The two models thus cover separate and shared focal lengths, with and
// without distortion.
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

// After the id come position, colour and reprojection error, then the track as pairs of image id
// and 2D point index. The index counts from 0 within that image's points line: "1 1" on point 8
// means the second entry of image 1, (30.5, 40.5), whose own id field also says 8. The two files
// have to agree in this way or the reader refuses the model.
const char* kPoints =
    "# 3D point list\n"
    "7 0.1 0.2 0.3 255 128 0 0.5 1 0 2 0\n"
    "8 1 2 3 0 0 0 0.1 1 1 4 0\n"
    "9 4 5 6 1 2 3 0.2 3 0\n";

// Keeps what the reader returned apart from what it printed: errors are looked up in
// status.message, warnings and the summary line in output.
struct Result {
    Status status;
    std::string output;
};

// Runs the text reader on in-memory streams, so messages carry the plain names cameras.txt,
// images.txt and points3D.txt instead of a folder path.
Result Read(const std::string& cameras, const std::string& images, const std::string& points,
            SparseReconstruction& rec) {
    std::istringstream c(cameras), i(images), p(points);
    testing::internal::CaptureStdout();
    // The reader runs while the Result is being initialised, between the start and the end of the
    // capture. The output field can be filled only afterwards, so it starts empty.
    Result r{Read_COLMAP_Text(c, i, p, rec), ""};
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ColmapReader, ReadsIntrinsicsPosesAndTracksWithThePixelShift) {
    SparseReconstruction rec;
    const Result r = Read(kCameras, kImages, kPoints, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(rec.format, SparseFormat::kColmap);
    // Image 3 is left out because its camera 9 does not exist, so cameras and image names hold two
    // entries, one per usable image and in the same order.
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
    // The single focal length 90 fills both fx and fy. The principal point gets the half-pixel
    // shift as well: 31 - 0.5 = 30.5 and 23 - 0.5 = 22.5.
    EXPECT_EQ(b.fx, 90.0);
    EXPECT_EQ(b.fy, 90.0);
    EXPECT_EQ(b.cx, 30.5);
    EXPECT_EQ(b.cy, 22.5);
    EXPECT_EQ(b.distortion, (std::vector<double>{0.01}));
    EXPECT_FLOAT_EQ(b.radial, 0.01f);
    // Quaternion (cos 45, 0, sin 45, 0): 90 degrees about y; t taken as it stands (world to camera).
    const float want[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    // R is stored row by row, so R[2] = 1 is row 0, column 2. The tolerance is needed because the
    // entries are computed from rounded quaternion components.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(b.R[k], want[k], 1e-6) << k;
    EXPECT_EQ(b.t[0], 1.0f);
    EXPECT_EQ(b.t[2], 3.0f);

    // Point 8 is dropped; point 9 stays without observations (its only image was skipped).
    ASSERT_EQ(rec.points.size(), 2u);
    // Index 1 is the point with id 9, as point 8 left no gap. The fourth value of a point is 0
    // here, not a homogeneous 1.
    EXPECT_EQ(rec.points[1], (std::array<double, 4>{4, 5, 6, 0}));
    EXPECT_EQ(rec.point_colors, (std::vector<int>{255, 128, 0, 1, 2, 3}));
    // Measurements refer to positions in the result, not to file ids: cameras 0 and 1 are images 1
    // and 2, and point 0 is the point with id 7. The observation of point 8 went with its point,
    // and that of point 9 with image 3, which leaves two.
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1}));
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 0}));
    // Observations move by the same half pixel as the principal point: 10.5 - 0.5 = 10. Shifting
    // only one of the two would offset every projection.
    EXPECT_EQ(rec.measurement_pos[0], (std::array<double, 2>{10.0f, 20.0f}));
    EXPECT_EQ(rec.measurement_pos[1], (std::array<double, 2>{11.0f, 21.0f}));

    EXPECT_TRUE(Contains(r.output, "Warning: images.txt: line 6: image 3 (c.png) refers to camera 9"));
    EXPECT_TRUE(Contains(r.output,
                         "Warning: points3D.txt: 1 points name an image that the model does not hold "
                         "(first: point 8 on line 3)"));
    EXPECT_TRUE(Contains(r.output, "2 cameras; 2 3D points; 2 projections\n"));
}

TEST(ColmapReader, DistortionIsCarriedWithOneWarning) {
    SparseReconstruction rec;
    // The blank line after each image is its points line with no entries and cannot be dropped,
    // since images take two lines each. The lone point has an empty track; it is there because a
    // model without a usable point is refused. Nothing is skipped in this model, so only
    // distortion can raise a warning.
    const Result r = Read(
        "1 OPENCV 64 48 100 101 32.5 24.5 0.1 0.2 0.003 0.004\n"
        "2 RADIAL 64 48 90 31 23 0.01 0.02\n"
        "3 SIMPLE_PINHOLE 64 48 80 30 20\n",
        "1 1 0 0 0 0 0 5 1 a.png\n\n2 1 0 0 0 0 0 5 2 b.png\n\n3 1 0 0 0 0 0 5 3 c.png\n\n",
        "1 0 0 0 0 0 0 0\n", rec);
    ASSERT_TRUE(r.status) << r.status.message;
    // OPENCV has four intrinsics before its coefficients, so the distortion list starts at the
    // fifth parameter. RADIAL has three, so its list starts at the fourth.
    EXPECT_EQ(rec.cameras[0].distortion, (std::vector<double>{0.1, 0.2, 0.003, 0.004}));
    EXPECT_EQ(rec.cameras[0].fy, 101.0);
    EXPECT_EQ(rec.cameras[1].distortion, (std::vector<double>{0.01, 0.02}));
    EXPECT_EQ(rec.cameras[2].fx, 80.0);
    EXPECT_EQ(rec.cameras[2].cx, 29.5);
    EXPECT_TRUE(rec.cameras[2].distortion.empty());
    size_t warnings = 0;
    // Counts by searching again from one character past the last hit. Two cameras have distortion,
    // yet the total has to be 1, which shows that the warning is given per model and not per
    // camera.
    for (size_t at = r.output.find("Warning: "); at != std::string::npos;
         at = r.output.find("Warning: ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(Contains(r.output, "undistorted images are expected"));
}

TEST(ColmapReader, MalformedModelsFail) {
    const std::string images2 = "1 1 0 0 0 0 0 5 1 a.png\n10 20 7\n2 1 0 0 0 0 0 5 1 b.png\n11 21 7\n";
    // The track "1 0 2 0" names 2D point 0 of image 1 and of image 2, matching the id 7 on both
    // points lines in images2.
    const std::string points1 = "7 0 0 0 0 0 0 0 1 0 2 0\n";
    // One broken model per row. The expected text need only occur somewhere in the message, so a
    // row may leave out the file and line prefix.
    struct Case {
        const char* name;
        std::string cameras, images, points, expected;
    };
    // Rows stay valid apart from the named defect, because the first error decides the message.
    // "One usable image" is the indirect case: image 2 names camera 5, which is skipped and not an
    // error in itself, but only one image is then left and two are required.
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
        // A new reconstruction for each row, so nothing a failed read may have filled in reaches
        // the next one.
        SparseReconstruction rec;
        const Result r = Read(c.cameras, c.images, c.points, rec);
        EXPECT_FALSE(r.status) << c.name;
        EXPECT_TRUE(Contains(r.status.message, c.expected)) << c.name << ": " << r.status.message;
    }
}

TEST(ColmapReader, FolderIsDetectedByItsThreeFiles) {
    TempDir dir;
    // Two of the three files are enough for the folder to be recognised as a COLMAP model, so the
    // error can name the absent file instead of calling the input unknown.
    Write_Text(dir / "sparse/cameras.txt", kCameras);
    Write_Text(dir / "sparse/images.txt", kImages);
    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    const Status incomplete = Read_Sparse_Reconstruction(dir / "sparse", rec);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(incomplete.message,
              "Error: " + (dir / "sparse") + ": the COLMAP model is incomplete (points3D.txt missing)");

    // Completing the folder makes the same call succeed, and rec is reused after the refused
    // attempt. The result must still hold exactly two cameras.
    Write_Text(dir / "sparse/points3D.txt", kPoints);
    testing::internal::CaptureStdout();
    const Status st = Read_Sparse_Reconstruction(dir / "sparse", rec);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(rec.cameras.size(), 2u);
    EXPECT_TRUE(Contains(out, "Reading the COLMAP text model in " + (dir / "sparse") + "\n"));
    // Messages name the files in the folder.
    EXPECT_TRUE(Contains(out, "Warning: " + (dir / "sparse/images.txt") + ": line 6:"));
}

// ---- Binary models ----

// Little-endian encoder of the binary files, independent of the reader.
struct Bytes {
    std::string s;
    Bytes& U8(uint8_t v) {
        s += char(v);
        return *this;
    }
    Bytes& U32(uint32_t v) {
        // Shifts pick the bytes from the lowest up, whatever the byte order of the host: 258
        // becomes 02 01 00 00.
        for (int b = 0; b < 4; ++b) s += char(v >> (8 * b));
        return *this;
    }
    Bytes& U64(uint64_t v) {
        for (int b = 0; b < 8; ++b) s += char(v >> (8 * b));
        return *this;
    }
    Bytes& F64(double v) {
        uint64_t u;
        // Copies the bit pattern of the double, so NaN and infinity reach the file unchanged and
        // the reader sees exactly the value given.
        std::memcpy(&u, &v, 8);
        return U64(u);
    }
    // Names carry no length in the file; the zero byte ends them. An empty name is therefore a
    // single zero byte, which is how the nameless image is encoded.
    Bytes& Str(const std::string& v) {
        s += v;
        s += '\0';
        return *this;
    }
};

// The number of params is not written, because the reader derives it from the model id. The list
// must have the length that model takes, or all later bytes shift. The model id is signed so that
// a case can store -1.
struct BinCamera {
    uint32_t id;
    int32_t model;
    uint64_t w, h;
    std::vector<double> params;
};
// The quaternion is stored scalar first. In points2d each entry is x, y and the id of its 3D
// point, and its position in the list is the index that tracks use.
struct BinImage {
    uint32_t id;
    double q[4], t[3];
    uint32_t camera;
    std::string name;
    std::vector<std::tuple<double, double, uint64_t>> points2d;
};
// A track entry is an image id followed by an index into that image's points2d, both 32-bit, so
// each entry takes 8 bytes.
struct BinPoint {
    uint64_t id;
    double xyz[3];
    uint8_t rgb[3];
    double error;
    std::vector<std::pair<uint32_t, uint32_t>> track;
};
constexpr uint64_t kNoPoint = ~uint64_t(0);

// Encodes the structs into the bytes of the three files. Counts come from the vector sizes, so a
// model edited here is always consistent in length; a wrong count has to be patched into the
// encoded string afterwards.
struct BinModel {
    std::vector<BinCamera> cameras;
    std::vector<BinImage> images;
    std::vector<BinPoint> points;

    std::string Cameras() const {
        Bytes b;
        b.U64(cameras.size());
        for (const BinCamera& c : cameras) {
            // A camera takes 24 bytes plus 8 per parameter. Both fixture cameras have four, so
            // each record is 56 bytes: the first starts at byte 8, after the count, and the second
            // at byte 64. The cast keeps the bits of a negative model id.
            b.U32(c.id).U32(uint32_t(c.model)).U64(c.w).U64(c.h);
            for (double p : c.params) b.F64(p);
        }
        return b.s;
    }
    std::string Images() const {
        Bytes b;
        b.U64(images.size());
        for (const BinImage& im : images) {
            b.U32(im.id);
            for (double v : im.q) b.F64(v);
            for (double v : im.t) b.F64(v);
            // The length of the name moves all that follows it, so later offsets in the file have
            // to be worked out from the actual names.
            b.U32(im.camera).Str(im.name).U64(im.points2d.size());
            for (const auto& [x, y, id] : im.points2d) b.F64(x).F64(y).U64(id);
        }
        return b.s;
    }
    std::string Points() const {
        Bytes b;
        b.U64(points.size());
        for (const BinPoint& p : points) {
            // Colours take one byte each, so the error and the track length that follow do not lie
            // on 8-byte boundaries. A point takes 51 bytes plus 8 per track entry.
            b.U64(p.id).F64(p.xyz[0]).F64(p.xyz[1]).F64(p.xyz[2]).U8(p.rgb[0]).U8(p.rgb[1]).U8(p.rgb[2]);
            b.F64(p.error).U64(p.track.size());
            for (const auto& [image, index] : p.track) b.U32(image).U32(index);
        }
        return b.s;
    }
};

// The text fixture above (kCameras, kImages, kPoints) in the binary form.
BinModel Fixture_Binary() {
    // Both the cosine and the sine of 45 degrees, written with the same digits as in kImages so
    // that the two forms parse to the same double.
    const double h = 0.7071067811865476;
    BinModel m;
    // Model id 1 stands for PINHOLE and 2 for SIMPLE_RADIAL. Records keep the order of the text
    // constants, because the comparison goes by index; a change to either fixture has to be made
    // in both.
    m.cameras = {{1, 1, 64, 48, {100, 110, 32.5, 24.5}}, {2, 2, 64, 48, {90, 31, 23, 0.01}}};
    m.images = {{1, {1, 0, 0, 0}, {0, 0, 5}, 1, "a.png", {{10.5, 20.5, 7}, {30.5, 40.5, 8}}},
                {2, {h, 0, h, 0}, {1, 2, 3}, 2, "sub/b.png", {{11.5, 21.5, 7}}},
                {3, {1, 0, 0, 0}, {0, 0, 0}, 9, "c.png", {{5, 5, 9}}}};
    m.points = {{7, {0.1, 0.2, 0.3}, {255, 128, 0}, 0.5, {{1, 0}, {2, 0}}},
                {8, {1, 2, 3}, {0, 0, 0}, 0.1, {{1, 1}, {4, 0}}},
                {9, {4, 5, 6}, {1, 2, 3}, 0.2, {{3, 0}}}};
    return m;
}

// Binary counterpart of Read. The strings carry their own length, so zero bytes inside them reach
// the streams intact.
Result Read_Binary(const std::string& cameras, const std::string& images, const std::string& points,
                   SparseReconstruction& rec) {
    std::istringstream c(cameras), i(images), p(points);
    testing::internal::CaptureStdout();
    Result r{Read_COLMAP_Binary(c, i, p, rec), ""};
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

// Compares field by field and by index, so both models must list their images and points in the
// same order. Everything has to match exactly except the observation positions, which may differ
// by pos_tol; the default of 0 makes these exact too.
void Expect_Same_Model(const SparseReconstruction& a, const SparseReconstruction& b, float pos_tol = 0.0f) {
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.image_names, b.image_names);
    // The sizes are asserted because the loop indexes both vectors. A failed assertion leaves only
    // this helper, and the calling test runs on.
    ASSERT_EQ(a.cameras.size(), b.cameras.size());
    for (size_t i = 0; i < a.cameras.size(); ++i) {
        const SparseCamera &x = a.cameras[i], &y = b.cameras[i];
        EXPECT_EQ(std::vector<double>(x.R, x.R + 9), std::vector<double>(y.R, y.R + 9)) << i;
        EXPECT_EQ(std::vector<double>(x.t, x.t + 3), std::vector<double>(y.t, y.t + 3)) << i;
        EXPECT_EQ(x.f, y.f) << i;
        EXPECT_EQ(x.has_intrinsics, y.has_intrinsics) << i;
        EXPECT_EQ((std::array<double, 4>{x.fx, x.fy, x.cx, x.cy}),
                  (std::array<double, 4>{y.fx, y.fy, y.cx, y.cy}))
            << i;
        EXPECT_EQ(x.width, y.width) << i;
        EXPECT_EQ(x.height, y.height) << i;
        EXPECT_EQ(x.distortion, y.distortion) << i;
    }
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.point_colors, b.point_colors);
    EXPECT_EQ(a.measurement_camera, b.measurement_camera);
    EXPECT_EQ(a.measurement_point, b.measurement_point);
    ASSERT_EQ(a.measurement_pos.size(), b.measurement_pos.size());
    for (size_t k = 0; k < a.measurement_pos.size(); ++k)
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(a.measurement_pos[k][c], b.measurement_pos[k][c], pos_tol) << k;
}

TEST(ColmapBinaryReader, ReadsTheSameModelAsTheTextForm) {
    SparseReconstruction text, binary;
    const Result t = Read(kCameras, kImages, kPoints, text);
    ASSERT_TRUE(t.status) << t.status.message;
    const BinModel m = Fixture_Binary();
    const Result b = Read_Binary(m.Cameras(), m.Images(), m.Points(), binary);
    ASSERT_TRUE(b.status) << b.status.message;
    Expect_Same_Model(text, binary);
    EXPECT_EQ(binary.cameras[1].cx, 30.5);  // the same -0.5 shift
    // The same warnings, located by record.
    EXPECT_TRUE(
        Contains(b.output, "Warning: images.bin: image record 2: image 3 (c.png) refers to camera 9"));
    EXPECT_TRUE(Contains(b.output,
                         "Warning: points3D.bin: 1 points name an image that the model does not hold "
                         "(first: point 8 in record 1)"));
    EXPECT_TRUE(Contains(b.output, "Warning: cameras.bin: camera model SIMPLE_RADIAL has lens distortion"));
    EXPECT_TRUE(Contains(b.output, "2 cameras; 2 3D points; 2 projections\n"));
}

// Map coordinates (a survey at (4e5, 5e6, 100)) keep every digit in both forms: the point, the translation
// and the observation.
TEST(ColmapBinaryReader, MapCoordinatesKeepTheirDigitsInBothForms) {
    const double xyz[3] = {400000.123456789, 5000000.987654321, 100.0625};
    const double t[3] = {-400001.000000123, -5000002.000000456, 99.000000789};
    std::string images = kImages, points = kPoints;
    // The replaced lengths must equal the searched strings: 17 characters for nine single digits
    // with eight spaces, 11 for the observation and 13 for the point. The image name after the
    // first match stays in place.
    images.replace(images.find("1 1 0 0 0 0 0 5 1"), 17,
                   "1 1 0 0 0 -400001.000000123 -5000002.000000456 99.000000789 1");
    images.replace(images.find("10.5 20.5 7"), 11, "10.123456789 20.5 7");
    points.replace(points.find("7 0.1 0.2 0.3"), 13, "7 400000.123456789 5000000.987654321 100.0625");
    BinModel m = Fixture_Binary();
    // The binary fixture gets the same numbers as the edited text, so both reads can be held
    // against one set of expected values.
    std::copy(xyz, xyz + 3, m.points[0].xyz);
    std::copy(t, t + 3, m.images[0].t);
    std::get<0>(m.images[0].points2d[0]) = 10.123456789;
    SparseReconstruction text, binary;
    const Result rt = Read(kCameras, images, points, text);
    ASSERT_TRUE(rt.status) << rt.status.message;
    const Result rb = Read_Binary(m.Cameras(), m.Images(), m.Points(), binary);
    ASSERT_TRUE(rb.status) << rb.status.message;
    for (const SparseReconstruction* rec : {&text, &binary}) {
        // Exact equality is meant. A float near 5,000,000 can only step by 0.5, so a single
        // conversion to float on the way would lose the digits after the decimal point and fail
        // here.
        EXPECT_EQ(rec->points[0], (std::array<double, 4>{xyz[0], xyz[1], xyz[2], 0}));
        EXPECT_EQ(std::vector<double>(rec->cameras[0].t, rec->cameras[0].t + 3), std::vector<double>(t, t + 3));
        // The half-pixel shift has to be done in double as well; the expected value repeats that
        // subtraction.
        EXPECT_EQ(rec->measurement_pos[0][0], 10.123456789 - 0.5);
    }
}

TEST(ColmapBinaryReader, MalformedFilesFail) {
    // A case may act at two stages: edit changes the structs before encoding, bytes changes the
    // encoded files. Both are called for every row, so a row that needs only one passes none or
    // raw for the other; an empty std::function would throw.
    struct Case {
        const char* name;
        std::function<void(BinModel&)> edit;
        std::function<void(std::string& cameras, std::string& images, std::string& points)> bytes;
        std::string expected;
    };
    const auto none = [](BinModel&) {};
    const auto raw = [](std::string&, std::string&, std::string&) {};
    // Overwrites the 8-byte count at the start of a file and leaves the records alone. The count
    // 2^62 used below would wrap to 0 in 64 bits if multiplied by 4, so a size check done by plain
    // multiplication could let it through.
    const auto set_count = [](std::string& file, uint64_t n) { file.replace(0, 8, Bytes().U64(n).s); };
    // The byte in a message is the start of the record at fault. Point 7 has two track entries and
    // takes 51 + 16 = 67 bytes, so point 8 starts at 8 + 67 = 75. Its position 1e39 is above the
    // float maximum of about 3.4e38 and is refused, although the point would be dropped for its
    // track anyway. Likewise the duplicate id 2 is an error even on the image whose camera does
    // not exist.
    const Case cases[] = {
        {"supported model list", [](BinModel& m) { m.cameras[0].model = 5; }, raw,
         "Error: cameras.bin: byte 8: camera 1 uses the camera model OPENCV_FISHEYE (id 5), which is not "
         "supported (SIMPLE_PINHOLE, PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV)"},
        {"unknown model id", [](BinModel& m) { m.cameras[1].model = 99; }, raw,
         "camera 2 uses the camera model id 99, which is not supported"},
        {"negative model id", [](BinModel& m) { m.cameras[1].model = -1; }, raw, "camera model id -1"},
        {"zero image size", [](BinModel& m) { m.cameras[0].w = 0; }, raw,
         "camera 1 has the image size 0 x 48"},
        {"image size beyond int", [](BinModel& m) { m.cameras[0].h = uint64_t(1) << 40; }, raw,
         "camera 1 has the image size 64 x 1099511627776"},
        {"camera twice", [](BinModel& m) { m.cameras[1].id = 1; }, raw, "byte 64: camera 1 is defined twice"},
        {"camera count beyond the file", none,
         [&](std::string& c, std::string&, std::string&) { set_count(c, 3); },
         "Error: cameras.bin: byte 0: the file holds 3 cameras by its count, more than its"},
        {"huge image count", none,
         [&](std::string&, std::string& i, std::string&) { set_count(i, uint64_t(1) << 62); },
         "images by its count"},
        {"cameras after the last record", none, [](std::string& c, std::string&, std::string&) { c += "x"; },
         "1 bytes follow the last of its 2 cameras"},
        {"parameter not finite", [](BinModel& m) { m.cameras[0].params[2] = NAN; }, raw,
         "parameter of camera 1 (PINHOLE takes 4) is not a finite number"},
        {"quaternion not finite", [](BinModel& m) { m.images[1].q[1] = INFINITY; }, raw,
         "the quaternion of image 2 is not a finite number"},
        {"image without name", [](BinModel& m) { m.images[0].name.clear(); }, raw, "image 1 has no name"},
        {"image twice", [](BinModel& m) { m.images[2].id = 2; }, raw, "image 2 is defined twice"},
        {"2D point count beyond the file", none,
         [](std::string&, std::string& i, std::string&) {
             // Image 1's count sits after id, 7 doubles, camera id and "a.png\0".
             i.replace(8 + 4 + 56 + 4 + 6, 8, Bytes().U64(1000).s);
         },
         "Error: images.bin: byte 8: image 1 has 1000 2D points by its count, more than the"},
        {"position not finite", [](BinModel& m) { m.points[0].xyz[2] = NAN; }, raw,
         "the position of point 7 is not a finite number"},
        {"position beyond float", [](BinModel& m) { m.points[1].xyz[1] = 1e39; }, raw,
         "byte 75: the position of point 8 is out of range"},
        {"track index out of range", [](BinModel& m) { m.points[0].track[0].second = 3; }, raw,
         "Error: points3D.bin: byte 8: point 7: its track names 2D point 3 of image 1, which has 2 2D "
         "points"},
        {"track disagrees with images.bin", [](BinModel& m) { m.points[0].id = 6; }, raw,
         "point 6: 2D point 0 of image 1 belongs to point 7 in images.bin"},
        {"track length beyond the file", none,
         [](std::string&, std::string&, std::string& p) {
             // Skips the file count, then the point's id, position, colour and error: 8 + 8 + 24 +
             // 3 + 8 = 51. A track of 50 would need 400 bytes, but only 142 follow the length
             // field in this 201-byte file.
             p.replace(8 + 8 + 24 + 3 + 8, 8, Bytes().U64(50).s);
         },
         "point 7 has a track of 50 by its count, more than the"},
        {"points after the last record", none, [](std::string&, std::string&, std::string& p) { p += "xyz"; },
         "3 bytes follow the last of its 3 points"},
        {"one usable image", [](BinModel& m) { m.images[1].camera = 5; }, raw,
         "Error: images.bin: the model holds 1 usable images; at least 2 are needed"},
        {"no point", [](BinModel& m) { m.points.clear(); }, raw,
         "Error: points3D.bin: the model holds no usable 3D point"},
    };
    for (const Case& c : cases) {
        BinModel m = Fixture_Binary();
        c.edit(m);
        // Encoding has to come after edit and before bytes, as the byte changes rely on the final
        // layout.
        std::string cameras = m.Cameras(), images = m.Images(), points = m.Points();
        c.bytes(cameras, images, points);
        SparseReconstruction rec;
        const Result r = Read_Binary(cameras, images, points, rec);
        EXPECT_FALSE(r.status) << c.name;
        EXPECT_TRUE(Contains(r.status.message, c.expected)) << c.name << ": " << r.status.message;
    }
}

// Cuts each file to every shorter length, from empty up to one byte short, while the other two
// stay whole. A cut between two records has to be noticed as well: points3D.bin cut to 75 bytes
// ends after a complete point, but its count still says 3. The message must name the file that was
// cut.
TEST(ColmapBinaryReader, EveryTruncatedFileIsRefused) {
    const BinModel m = Fixture_Binary();
    const std::string full[3] = {m.Cameras(), m.Images(), m.Points()};
    const char* names[3] = {"cameras.bin", "images.bin", "points3D.bin"};
    for (int f = 0; f < 3; ++f)
        for (size_t len = 0; len < full[f].size(); ++len) {
            // Fresh copies for each length, so only file f is shortened. The fixture files have
            // 120, 342 and 201 bytes, which makes 663 reads in all.
            std::string files[3] = {full[0], full[1], full[2]};
            files[f].resize(len);
            SparseReconstruction rec;
            const Result r = Read_Binary(files[0], files[1], files[2], rec);
            ASSERT_FALSE(r.status) << names[f] << " cut to " << len;
            EXPECT_TRUE(Contains(r.status.message, "Error: " + std::string(names[f]) + ": byte "))
                << names[f] << " cut to " << len << ": " << r.status.message;
            EXPECT_TRUE(Contains(r.status.message, "truncated file?"))
                << names[f] << " cut to " << len << ": " << r.status.message;
        }
}

TEST(ColmapModel, FoundInTheFolderItsWorkspaceOrProject) {
    TempDir dir;
    const BinModel m = Fixture_Binary();
    const auto write_binary = [&](const std::string& folder) {
        Write_Text(folder + "/cameras.bin", m.Cameras());
        Write_Text(folder + "/images.bin", m.Images());
        Write_Text(folder + "/points3D.bin", m.Points());
    };
    const auto write_text = [&](const std::string& folder) {
        Write_Text(folder + "/cameras.txt", kCameras);
        Write_Text(folder + "/images.txt", kImages);
        Write_Text(folder + "/points3D.txt", kPoints);
    };
    // An undistorted workspace: dense/sparse/*.bin beside dense/images.
    write_binary(dir / "dense/sparse");
    import_test::fs::create_directories(dir / "dense/images");
    // A project: project/sparse/0/*.bin (and the text form beside it) with project/images.
    write_binary(dir / "project/sparse/0");
    // With both forms in one folder the binary one has to win, as the project rows below expect
    // binary to be true.
    write_text(dir / "project/sparse/0");
    import_test::fs::create_directories(dir / "project/images");
    // Only a text model.
    write_text(dir / "text");
    struct Case {
        std::string input, model;
        bool binary;
        std::string images;
    };
    // The image folder is expected beside sparse, whether the input is the workspace, sparse
    // itself or sparse/0. In the last row dir/images is never created, so the location is reported
    // without the folder having to exist.
    const Case cases[] = {
        {dir / "dense", dir / "dense/sparse", true, dir / "dense/images"},
        {dir / "dense/sparse", dir / "dense/sparse", true, dir / "dense/images"},
        {dir / "project", dir / "project/sparse/0", true, dir / "project/images"},
        {dir / "project/sparse/0", dir / "project/sparse/0", true, dir / "project/images"},
        {dir / "text", dir / "text", false, dir / "images"},
    };
    for (const Case& c : cases) {
        ColmapLocation where;
        const Status st = Locate_COLMAP_Model(c.input, where);
        ASSERT_TRUE(st) << c.input << ": " << st.message;
        // Compared as paths and not as strings, so a doubled separator does not count as a
        // difference.
        EXPECT_EQ(import_test::fs::path(where.model_folder), import_test::fs::path(c.model)) << c.input;
        EXPECT_EQ(where.binary, c.binary) << c.input;
        EXPECT_EQ(import_test::fs::path(where.image_folder), import_test::fs::path(c.images)) << c.input;
    }

    ColmapLocation where;
    // A sparse folder without model files counts as no model, and the message names the folder
    // that was passed in.
    import_test::fs::create_directories(dir / "empty/sparse");
    EXPECT_EQ(
        Locate_COLMAP_Model(dir / "empty", where).message,
        "Error: " + (dir / "empty") +
            ": the folder holds no COLMAP model: cameras, images and points3D as .txt or .bin files, in "
            "the folder itself, in its sparse/ or in its sparse/0/");
    // One file is enough to settle on a subfolder: the error then names part/sparse and lists the
    // absent files, with the .bin ending of the one that was found.
    Write_Text(dir / "part/sparse/cameras.bin", m.Cameras());
    EXPECT_EQ(Locate_COLMAP_Model(dir / "part", where).message,
              "Error: " + (dir / "part/sparse") +
                  ": the COLMAP model is incomplete (images.bin, points3D.bin missing)");

    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    // A path to one file of the model is refused even though its folder is complete, and the
    // message gives the folder to pass.
    const Status file = Read_Sparse_Reconstruction(dir / "dense/sparse/images.bin", rec);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(file.message, "Error: " + (dir / "dense/sparse/images.bin") +
                                ": a file of a COLMAP model; pass the folder that holds it (" +
                                (dir / "dense/sparse") + ")");

    testing::internal::CaptureStdout();
    const Status st = Read_Sparse_Reconstruction(dir / "dense", rec);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(rec.cameras.size(), 2u);
    EXPECT_TRUE(Contains(out, "Reading the COLMAP binary model in " + (dir / "dense/sparse") + "\n")) << out;
}

// The generator writes its model as text (sparse/) and as binary (sparse/0/); both import, through the
// program, to the same scene file, and so does the folder itself (read as a workspace).
TEST(ColmapModel, GeneratorBinaryModelImportsToTheSameSceneAsItsText) {
    TempDir dir;
    const auto synth =
        import_test::Run_Program("Kelvane_synth", dir.path().string(), "--preset small --out scene");
    ASSERT_EQ(synth.status, 0) << synth.output;
    SparseReconstruction text, binary;
    testing::internal::CaptureStdout();
    const Status t = Read_COLMAP_Text(dir / "scene/sparse", text);
    const Status b = Read_COLMAP_Binary(dir / "scene/sparse/0", binary);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t) << t.message;
    ASSERT_TRUE(b) << b.message;
    // The text form rounds observations to 10 significant digits.
    Expect_Same_Model(text, binary, 1e-4f);
    // Makes sure the comparison above covered a real amount of data; two empty models would also
    // match.
    EXPECT_GT(binary.measurement_camera.size(), 1000u);

    const char* inputs[] = {"scene/sparse", "scene/sparse/0", "scene"};
    std::string scenes[3];
    // Each run writes the same out.sfm, so its content is read before the next run replaces it. A
    // zero exit status is required first, or an older file could be compared.
    for (int k = 0; k < 3; ++k) {
        const auto r = import_test::Run_Program("Kelvane_import", dir.path().string(),
                                                std::string(inputs[k]) + " out.sfm");
        ASSERT_EQ(r.status, 0) << inputs[k] << ":\n" << r.output;
        scenes[k] = import_test::Read_Text(dir / "out.sfm");
    }
    EXPECT_TRUE(Contains(scenes[0], "scene/images/view_000.png ")) << scenes[0].substr(0, 200);
    // The scene files must match byte for byte, which also means that the image paths written do
    // not depend on which of the three folders was given.
    EXPECT_EQ(scenes[1], scenes[0]);
    EXPECT_EQ(scenes[2], scenes[0]);
}

// A binary model written by the tool itself, beside its text export.
TEST(ColmapModel, RealBinaryModelMatchesItsTextExport) {
    const std::string root = (import_test::fs::path(KELVANE_SOURCE_DIR) /
                              "../shared/data/middlebury/colmap_sparse/templeSparseRing")
                                 .string();
    // The data set lies outside the source folder and may be absent, in which case the test is
    // skipped and not failed.
    if (!import_test::fs::is_directory(root + "/sparse/0") || !import_test::fs::is_directory(root + "/txt"))
        GTEST_SKIP() << root << " is not present";
    SparseReconstruction text, binary;
    testing::internal::CaptureStdout();
    const Status t = Read_COLMAP_Text(root + "/txt", text);
    const Status b = Read_COLMAP_Binary(root + "/sparse/0", binary);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t) << t.message;
    ASSERT_TRUE(b) << b.message;
    ASSERT_EQ(binary.cameras.size(), 13u);
    ASSERT_EQ(binary.points.size(), text.points.size());
    // Only the number of observations is compared, since their camera and point indices depend on
    // the order in which each file lists its records.
    EXPECT_EQ(binary.measurement_camera.size(), text.measurement_camera.size());
    // The two files list the images and points in different orders: compare cameras by name.
    for (size_t i = 0; i < binary.cameras.size(); ++i) {
        // Finds the text camera with the same image name. The offset of the match serves as an
        // index into text.cameras, which runs parallel to image_names.
        const auto it = std::find(text.image_names.begin(), text.image_names.end(), binary.image_names[i]);
        ASSERT_NE(it, text.image_names.end()) << binary.image_names[i];
        const SparseCamera &x = binary.cameras[i], &y = text.cameras[it - text.image_names.begin()];
        // The text export's quaternions may differ from the binary ones in their last bit.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(x.R[k], y.R[k], 1e-15) << binary.image_names[i];
        for (int k = 0; k < 3; ++k) EXPECT_EQ(x.t[k], y.t[k]) << binary.image_names[i];
        EXPECT_EQ(x.fx, y.fx);
        // The expected value is the stored principal point 302.32 after the half-pixel shift,
        // written as the same subtraction so that exact equality holds.
        EXPECT_EQ(x.cx, 302.32 - 0.5);
        EXPECT_EQ(x.cy, y.cy);
    }
    // Sorting copies removes the difference in order, and the originals keep matching their
    // measurement indices. Arrays compare element by element, so equal sorted lists mean the same
    // positions, each the same number of times and to the last bit.
    std::vector<std::array<double, 4>> pb = binary.points, pt = text.points;
    std::sort(pb.begin(), pb.end());
    std::sort(pt.begin(), pt.end());
    EXPECT_EQ(pb, pt);
}

}  // namespace
