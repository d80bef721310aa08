/*
 * Tests the rotation formulas and the NVM, Bundler, plain and COLMAP text readers against small
 * models written out as strings. File-based cases hand their text to Read_File, which writes it to
 * a temporary folder, runs the dispatcher and returns the status with the printed progress. The
 * expected numbers pin the conventions: NVM keeps image y and, in the quaternion form, stores a
 * camera centre, while Bundler and plain input have image y and the second and third rows of R and
 * t negated. Further cases cover skipped cameras, image lists, precision and the wording of
 * errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "import/import_test_util.h"
#include "import/sparse_reconstruction.h"

namespace {

using import_test::Contains;
using import_test::TempDir;
using import_test::Write_Text;

// A pointer carries no length, so got must point to nine numbers, stored row by row. The default
// tolerance is looser than in the overload below.
void Expect_Matrix(const double* got, const std::array<double, 9>& want, double tol = 1e-6) {
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tol) << "entry " << k;
}
// Takes the arrays returned by the rotation functions, which work in double throughout, hence the
// tight tolerance.
void Expect_Matrix(const std::array<double, 9>& got, const std::array<double, 9>& want, double tol = 1e-12) {
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tol) << "entry " << k;
}

// Rows one after another, as in the other matrices here: entry 3 * row + column.
const std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
const std::array<double, 9> kRotY90{0, 0, 1, 0, 1, 0, -1, 0, 0};  // 90 degrees about y
const std::array<double, 9> kRotZ90{0, -1, 0, 1, 0, 0, 0, 0, 1};  // 90 degrees about z

// Reads text through the path overload of the dispatcher (so that the file name picks the reader) with the
// progress lines captured.
struct ReadResult {
    Status status;
    // What the reader printed to stdout during the read; the error text is in status.message
    // instead.
    std::string output;
};
// An existing file of that name is replaced, so a test can read a second text under the same path.
ReadResult Read_File(const std::string& path, const std::string& text, SparseReconstruction& rec) {
    Write_Text(path, text);
    // GoogleTest allows one stdout capture at a time, so each start needs its GetCapturedStdout
    // before the next one. The output can be fetched just after the read, which is why r starts
    // with an empty string.
    testing::internal::CaptureStdout();
    ReadResult r{Read_Sparse_Reconstruction(path, rec), ""};
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(Rotations, QuaternionNormalisesAndZeroGivesIdentity) {
    // A zero quaternion has no direction to normalise; it must not end in a division by zero.
    Expect_Matrix(Quaternion_To_Rotation(0, 0, 0, 0), kIdentity);
    // Scaling gives (1, 0, 0, 1), so n = 2 and s = 1: the first row is 1 - 1, -1, 0.
    Expect_Matrix(Quaternion_To_Rotation(2, 0, 0, 2), kRotZ90);  // not unit: normalised first
    // A turn by an angle has w = cos(angle / 2), and sin(45 degrees) is also sqrt(0.5), here on
    // the y axis.
    Expect_Matrix(Quaternion_To_Rotation(std::sqrt(0.5), 0, std::sqrt(0.5), 0), kRotY90);
}

// Components whose squares overflow or underflow a double: the rotation is that of the normalised
// quaternion, not zeros or the identity.
TEST(Rotations, QuaternionOfExtremeMagnitudeKeepsItsRotation) {
    // Equal w and x with y = z = 0 mean 90 degrees about x, whatever the common size.
    const std::array<double, 9> kRotX90{1, 0, 0, 0, 0, -1, 0, 1, 0};
    // The square would be 1e600, above the largest double of about 1.8e308.
    Expect_Matrix(Quaternion_To_Rotation(1e300, 1e300, 0, 0), kRotX90);
    // A quaternion and its negative describe the same rotation, so the signs must cancel.
    Expect_Matrix(Quaternion_To_Rotation(-1e300, -1e300, 0, 0), kRotX90);
    // Here the squares would vanish: without the scaling n would be 0 and the result the identity.
    Expect_Matrix(Quaternion_To_Rotation(1e-300, 1e-300, 0, 0), kRotX90);
    // Even the plain sum of these two components would overflow, so dividing by the largest one is
    // the step that matters.
    Expect_Matrix(Quaternion_To_Rotation(1e308, 0, 0, 1e308), kRotZ90);
}

// 1e300 is far beyond a float, yet the read must succeed: the resulting rotation has to fit, not
// the quaternion in the file. The second camera is there because a model needs at least two.
TEST(NvmReader, HugeQuaternionGivesARotation) {
    TempDir dir;
    SparseReconstruction rec;
    const ReadResult r = Read_File(dir / "m.nvm",
                                   "NVM_V3\n2\na.png 1000 1e300 1e300 0 0 0 0 -5 0 0\n"
                                   "b.png 1000 1 0 0 0 0 0 -5 0 0\n1\n0 0 0 1 2 3 1 0 0 1 1\n",
                                   rec);
    ASSERT_TRUE(r.status) << r.status.message;
    Expect_Matrix(rec.cameras[0].R, {1, 0, 0, 0, 0, -1, 0, 1, 0});
    // The second row of R is (0, 0, -1), which takes the centre to y = 5, and the minus sign gives
    // -5.
    EXPECT_NEAR(rec.cameras[0].t[1], -5.0, 1e-6);  // -R (0, 0, -5)
}

TEST(Rotations, RodriguesAgreesWithTheQuaternionOfTheSameRotation) {
    Expect_Matrix(Rodrigues_To_Rotation(0, 0, 0), kIdentity);
    // theta = pi / 2 gives cos = 0 and sin = 1, so 1 - rz * rz * a = 0 and b * rz = 1.
    Expect_Matrix(Rodrigues_To_Rotation(0, 0, M_PI / 2), kRotZ90);
    // Axis (1, -2, 0.5) normalised, angle 2.3 rad: the two formulas are independent.
    const double axis[3] = {1, -2, 0.5};
    // The axis has the squared length 5.25, and dividing by len makes it a unit vector. The
    // rotation vector is then that unit axis times the angle.
    const double len = std::sqrt(1 + 4 + 0.25), angle = 2.3;
    // Holds the division by len as well, so that s times the raw axis is the vector part of a unit
    // quaternion.
    const double s = std::sin(angle / 2) / len;
    Expect_Matrix(Rodrigues_To_Rotation(angle * axis[0] / len, angle * axis[1] / len, angle * axis[2] / len),
                  Quaternion_To_Rotation(std::cos(angle / 2), s * axis[0], s * axis[1], s * axis[2]));
}

// Two cameras: identity at centre (0, 0, -5); 90 degrees about y at centre (1, 2, 3).
const char* kNvmQuaternion =
    "NVM_V3\n\n2\n"
    "a.png 1000 1 0 0 0 0 0 -5 0.5 0\n"
    "dir/b.png 800 0.7071067811865476 0 0.7071067811865476 0 1 2 3 0 0\n"
    "2\n"
    "0.1 0.2 0.3 255 0 0 2 0 0 10.5 -20.25 1 0 3 4\n"
    "1 2 3 0 255 0 1 1 1 5 6\n";

// Covers the whole path of the quaternion form: names, pose, distortion, points, colours and
// observations. The name dir/b.png keeps its folder, unlike the names from a Bundler image list.
TEST(NvmReader, QuaternionFormGivesRAndMinusRc) {
    TempDir dir;
    SparseReconstruction rec;
    const ReadResult r = Read_File(dir / "model.nvm", kNvmQuaternion, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    // The whole output is compared, so a change of wording or an additional line fails here. The 3
    // projections are the 2 observations of point 0 and the 1 of point 1.
    EXPECT_EQ(r.output,
              "Loading cameras/points: " + (dir / "model.nvm") + "\n2 cameras; 2 3D points; 3 projections\n");
    // An assertion that stops the test, since the lines below index both cameras.
    ASSERT_EQ(rec.cameras.size(), 2u);
    EXPECT_EQ(rec.image_names, (std::vector<std::string>{"a.png", "dir/b.png"}));
    const SparseCamera& a = rec.cameras[0];
    const SparseCamera& b = rec.cameras[1];
    EXPECT_EQ(a.f, 1000.0f);
    Expect_Matrix(a.R, kIdentity);
    // With R the identity, t is the centre (0, 0, -5) negated.
    EXPECT_FLOAT_EQ(a.t[2], 5.0f);
    EXPECT_FLOAT_EQ(a.radial, 5e-7f);  // 0.5 / 1000^2
    // NVM cameras carry -1, Bundler cameras 1: the two formats differ in their distortion model.
    EXPECT_EQ(a.distortion_type, -1);
    Expect_Matrix(b.R, kRotY90);
    // R takes (1, 2, 3) to (3, 2, -1), and negating that gives (-3, -2, 1).
    EXPECT_NEAR(b.t[0], -3.0, 1e-6);  // -R (1, 2, 3)
    EXPECT_NEAR(b.t[1], -2.0, 1e-6);
    EXPECT_NEAR(b.t[2], 1.0, 1e-6);
    // Observations point after point, image y as in the file.
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 0, 1}));
    // The negative y is kept as read, which shows that no sign change is applied for NVM.
    EXPECT_EQ(rec.measurement_pos[0], (std::array<double, 2>{10.5f, -20.25f}));
    // The fourth component is not in the file; the reader fills it with 0.
    EXPECT_EQ(rec.points[1], (std::array<double, 4>{1, 2, 3, 0}));
    // Three entries per point in one flat list, so the colour of point j starts at 3 * j.
    EXPECT_EQ(rec.point_colors, (std::vector<int>{255, 0, 0, 0, 255, 0}));
}

TEST(NvmReader, HeaderSelectsTheCameraForm) {
    TempDir dir;
    // "R9T" anywhere on the first line: nine rotation numbers and t as given.
    SparseReconstruction r9t;
    // The nine numbers are the rows of kRotY90. The same (1, 2, 3) that is a centre in
    // kNvmQuaternion is taken here as t itself.
    const ReadResult r = Read_File(dir / "r9t.nvm",
                                   "NVM_V3_R9T\n2\n"
                                   "a.png 1000 0 0 1 0 1 0 -1 0 0 1 2 3 0 0\n"
                                   "b.png 1000 1 0 0 0 1 0 0 0 1 0 0 0 0 0\n"
                                   "1\n0 0 0 1 2 3 1 0 0 1 1\n",
                                   r9t);
    ASSERT_TRUE(r.status) << r.status.message;
    Expect_Matrix(r9t.cameras[0].R, kRotY90);
    // Read as a centre, (1, 2, 3) would have given t = (-3, -2, 1), so the values 1 and 3 tell the
    // two forms apart.
    EXPECT_EQ(r9t.cameras[0].t[0], 1.0f);
    EXPECT_EQ(r9t.cameras[0].t[2], 3.0f);

    // No header line at all: the quaternion form.
    SparseReconstruction bare;
    const std::string text = kNvmQuaternion;
    // The first "2\n" in the text is the camera count, so the cut removes the header and the blank
    // line and leaves the rest unchanged.
    ASSERT_TRUE(Read_File(dir / "bare.nvm", text.substr(text.find("2\n")), bare).status);
    Expect_Matrix(bare.cameras[1].R, kRotY90);
    EXPECT_NEAR(bare.cameras[1].t[0], -3.0, 1e-6);
}

// Three cameras: the first was not reconstructed (f = 0).
const char* kBundle =
    "# Bundle file v0.3\n"
    "3 2\n"
    "0 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n"
    "1000 0.1 0.2\n1 0 0\n0 1 0\n0 0 1\n0.5 1 2\n"
    "900 0 0\n0 -1 0\n1 0 0\n0 0 1\n0 0 3\n"
    "0.1 0.2 0.3\n255 0 0\n2 1 0 10 20 2 1 30 40\n"
    "1 2 3\n0 0 255\n1 2 2 5 6\n";

// Follows one unreconstructed and two good cameras through the reader, with list lines that have
// further fields, a folder or a Windows path.
TEST(BundlerReader, ConvertsAxesAndNamesFromTheList) {
    TempDir dir;
    // The unreconstructed camera's whole list line is consumed, so the next camera gets the next line.
    Write_Text(dir / "bundle-list.txt",
               "x/skip.jpg 0 1000\nimages/IMG_0001.jpg 0 1000\nC:\\data\\IMG_0002.jpg\n");
    SparseReconstruction rec;
    const ReadResult r = Read_File(dir / "bundle.out", kBundle, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    // The unreconstructed camera is skipped with a warning and the others are renumbered.
    EXPECT_EQ(r.output, "Loading cameras/points: " + (dir / "bundle.out") +
                            "\nUsing image list: " + (dir / "bundle-list.txt") +
                            "\n3 cameras; 2 3D points;\nCheck rotation matrix: 1\nWarning: " +
                            (dir / "bundle.out") +
                            ": camera 0 (skip.jpg) has the focal length 0 (not reconstructed); it is skipped "
                            "with its 0 observations\n2 cameras; 2 3D points; 3 projections\n");
    EXPECT_EQ(rec.image_names, (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg"}));
    ASSERT_EQ(rec.cameras.size(), 2u);
    const SparseCamera& c = rec.cameras[0];
    EXPECT_EQ(c.f, 1000.0f);
    // The first of the two distortion numbers, 0.1 and 0.2, is the one that lands in radial.
    EXPECT_EQ(c.radial, 0.1);
    EXPECT_EQ(c.distortion_type, 1);
    // The file holds the identity; negating its second and third rows gives the diagonal 1, -1,
    // -1.
    Expect_Matrix(c.R, {1, 0, 0, 0, -1, 0, 0, 0, -1});
    // The translation (0.5, 1, 2) follows the same rule as the rows of R: the first entry stays,
    // the other two change sign.
    EXPECT_EQ(c.t[0], 0.5f);
    EXPECT_EQ(c.t[1], -1.0f);
    EXPECT_EQ(c.t[2], -2.0f);
    // The file's rows are (0, -1, 0), (1, 0, 0) and (0, 0, 1), and again just the last two are
    // negated.
    Expect_Matrix(rec.cameras[1].R, {0, -1, 0, -1, 0, 0, 0, 0, -1});
    // Image y is negated.
    EXPECT_EQ(rec.measurement_pos[0], (std::array<double, 2>{10.0f, -20.0f}));
    EXPECT_EQ(rec.measurement_pos[2], (std::array<double, 2>{5.0f, -6.0f}));
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 0, 1}));
    // The file names cameras 1, 2 and 2. With camera 0 gone each index drops by one.
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1, 1}));
}

// Checks that cameras, points and observations are renumbered together when some are dropped, so
// that the indices left still refer to the right entries.
TEST(BundlerReader, UnreconstructedCamerasAreSkippedWithTheirObservations) {
    // Four cameras, the 1st and 3rd with f = 0. Point 0 is seen by cameras 1 and 3 (3 is skipped), point 1
    // only by the skipped camera 2 (dropped), point 2 by cameras 1 and 3.
    const std::string cam = "1 0 0\n0 1 0\n0 0 1\n";
    // Counting from 0 as the text does, point 0 is seen by cameras 1 and 2, point 1 by camera 2,
    // and point 2 by cameras 3 and 1. Cameras 0 and 2 have the focal length 0.
    const std::string text = "4 3\n0 0 0\n" + cam + "0 0 0\n" + "800 0 0\n" + cam + "1 2 3\n" + "0 0 0\n" +
                             cam + "0 0 0\n" + "700 0 0\n" + cam + "4 5 6\n" +
                             "1 1 1\n1 2 3\n2 1 0 10 20 2 0 11 21\n"
                             "50 50 50\n4 5 6\n1 2 0 12 22\n"
                             "2 2 2\n7 8 9\n2 3 1 13 23 1 1 14 24\n";
    TempDir dir;
    Write_Text(dir / "bundle-list.txt", "a.jpg\nb.jpg\nc.jpg\nd.jpg\n");
    SparseReconstruction rec;
    const ReadResult r = Read_File(dir / "bundle.out", text, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(rec.image_names, (std::vector<std::string>{"b.jpg", "d.jpg"}));
    ASSERT_EQ(rec.cameras.size(), 2u);
    EXPECT_EQ(rec.cameras[0].f, 800.0f);
    // The 4 comes from the translation (4, 5, 6) of camera 3 in the file, which is now camera 1.
    EXPECT_EQ(rec.cameras[1].t[0], 4.0f);
    // Point 0 stays although it has a single observation left; a point goes when its last
    // observation does. Point 2 moves up to index 1.
    EXPECT_EQ(rec.points, (std::vector<std::array<double, 4>>{{1, 1, 1, 0}, {2, 2, 2, 0}}));
    EXPECT_EQ(rec.point_colors, (std::vector<int>{1, 2, 3, 7, 8, 9}));
    // The observations left name cameras 1, 3 and 1 in the file, which become 0, 1 and 0.
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1, 0}));
    // Point 2 of the file is now point 1, so this list must follow the shortened rec.points.
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(rec.measurement_pos[1], (std::array<double, 2>{13.0f, -23.0f}));
    EXPECT_TRUE(Contains(r.output, "camera 0 (a.jpg) has the focal length 0 (not reconstructed); it is "
                                   "skipped with its 0 observations\n"));
    // The two lost observations are the second one of point 0 and the only one of point 1.
    EXPECT_TRUE(Contains(r.output, "camera 2 (c.jpg) has the focal length 0 (not reconstructed); it is "
                                   "skipped with its 2 observations\n"));
    EXPECT_TRUE(Contains(r.output, "2 cameras; 2 3D points; 3 projections\n"));

    // Fewer than two cameras left fail the read.
    SparseReconstruction one;
    std::string single = text;
    // Takes the focal length away from camera 1 too, which leaves camera 3 alone. The 7 is the
    // length of "800 0 0".
    single.replace(single.find("800 0 0"), 7, "0 0 0");
    const ReadResult failed = Read_File(dir / "bundle.out", single, one);
    EXPECT_FALSE(failed.status);
    // The message counts against the 4 cameras of the file, not against those left.
    EXPECT_TRUE(Contains(failed.status.message, "1 of the 4 cameras were reconstructed")) << failed.status.message;
}

// Pins the order in which list names are tried. A name made from the bundle's own prefix goes
// before the general ones: for model.bundle.out, model.bundle-list.txt wins over model.list.txt,
// and that over image_list.txt.
TEST(BundlerReader, ImageListCandidatesInOrder) {
    struct Case {
        // The files to create. The bundle itself is not among them, as the search depends on its
        // path and not on its content.
        std::vector<std::string> present;
        std::string bundle;
        std::string expected;  // empty: none found
    };
    const Case cases[] = {
        {{"bundle-list.txt", "image_list.txt", "list.txt"}, "bundle.out", "bundle-list.txt"},
        {{"image_list.txt", "list.txt"}, "bundle.out", "image_list.txt"},
        {{"list.txt"}, "bundle.out", "list.txt"},
        {{"model.list.txt", "image_list.txt"}, "model.bundle.out", "model.list.txt"},
        {{"model.bundle-list.txt", "model.list.txt"}, "model.bundle.out", "model.bundle-list.txt"},
        {{"other.txt"}, "bundle.out", ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that a list written for an earlier case cannot be found
        // by a later one.
        TempDir dir;
        for (const std::string& f : c.present) Write_Text(dir / f, "a.jpg\n");
        // An empty expectation is compared as an empty string; joined to the folder it would
        // become a path.
        EXPECT_EQ(Find_Bundler_Image_List(dir / c.bundle), c.expected.empty() ? "" : dir / c.expected)
            << c.bundle << " with " << c.present.front();
    }
}

TEST(BundlerReader, WithoutAUsableListEntryTheNameIsUnknown) {
    TempDir dir;
    // Three cameras share these two entries, and the skipped camera 0 uses up a.jpg. Camera 1
    // therefore gets b.jpg and camera 2 has none left.
    Write_Text(dir / "image_list.txt", "a.jpg\nb.jpg\n");  // one entry short
    SparseReconstruction rec;
    const ReadResult r = Read_File(dir / "bundle.out", kBundle, rec);
    ASSERT_TRUE(r.status) << r.status.message;
    // A missing name is no error: the read succeeds and image_names still has one entry per
    // camera.
    EXPECT_EQ(rec.image_names, (std::vector<std::string>{"b.jpg", "unknown"}));
    EXPECT_TRUE(
        Contains(r.output, "Warning: " + (dir / "image_list.txt") + ": the image list ends before camera 2"));

    // Replaces the short list. Its 4 entries are compared with the 3 cameras of the file, the
    // skipped one included.
    Write_Text(dir / "image_list.txt", "a.jpg\nb.jpg\nc.jpg\nd.jpg\n");  // one too many
    SparseReconstruction longer;
    EXPECT_TRUE(
        Contains(Read_File(dir / "bundle.out", kBundle, longer).output, "holds more entries than the 3"));
}

// In this format an observation whose point index equals the point count marks the end of the
// list. An index beyond the count is an error instead, as the table of malformed inputs shows.
TEST(PlainReader, ObservationsEndAtThePointCountAndAxesAreTurned) {
    TempDir dir;
    SparseReconstruction rec;
    // The header gives cameras, points and observations. The third observation names point 3 of 3,
    // so reading keeps two, but the cameras still start after all five observation lines.
    const ReadResult r = Read_File(dir / "model.txt",
                                   "2 3 5\n"
                                   "0 0 1 2\n1 2 3 4\n0 3 5 6\n1 1 7 8\n0 3 9 9\n"
                                   "0 0 0 1 2 3 500 0.1 0.2\n"
                                   "0 0 1.5707963267948966 0 0 0 600 0 0\n"
                                   "1 2 3\n4 5 6\n7 8 9\n",
                                   rec);
    ASSERT_TRUE(r.status) << r.status.message;
    // The 5 is the count from the header, printed before the list is cut to 2.
    EXPECT_EQ(r.output, "Loading cameras/points: " + (dir / "model.txt") +
                            "\n2 cameras; 3 3D points; 5 projections\nTruncate measurements to 2\n");
    // The plain format has no image names and no list beside it.
    EXPECT_TRUE(rec.image_names.empty());
    // The fourth observation, camera 1 and point 1, would be valid on its own, yet it comes after
    // the end mark and is dropped.
    EXPECT_EQ(rec.measurement_camera, (std::vector<int>{0, 1}));
    EXPECT_EQ(rec.measurement_point, (std::vector<int>{0, 2}));
    EXPECT_EQ(rec.measurement_pos[1], (std::array<double, 2>{3.0f, -4.0f}));
    // A zero rotation vector is the identity, whose second and third rows are then negated.
    Expect_Matrix(rec.cameras[0].R, {1, 0, 0, 0, -1, 0, 0, 0, -1});
    // A turn of pi / 2 about z has the rows (0, -1, 0), (1, 0, 0) and (0, 0, 1); the last two
    // change sign.
    Expect_Matrix(rec.cameras[1].R, {0, -1, 0, -1, 0, 0, 0, 0, -1});
    EXPECT_EQ(rec.cameras[0].t[1], -2.0f);
    EXPECT_EQ(rec.cameras[0].t[2], -3.0f);
    EXPECT_EQ(rec.cameras[0].f, 500.0f);
    EXPECT_EQ(rec.cameras[0].radial, 0.1);
    EXPECT_EQ(rec.points[2], (std::array<double, 4>{7, 8, 9, 0}));
}

// Map coordinates (a survey at (4e5, 5e6, 100)) keep every digit of the file in each format: points, the
// first camera's translation and an observation.
TEST(SparseReaders, MapCoordinatesKeepTheirDigits) {
    // Near 5e6 neighbouring floats are 0.5 apart, so a single step through float would turn
    // 5000000.987654321 into 5000001.
    const std::string point = "400000.123456789 5000000.987654321 100.0625";
    const std::array<double, 4> want_point{400000.123456789, 5000000.987654321, 100.0625, 0};
    // One text for all formats: the NVM quaternion form reads it as a centre, the others as a
    // translation.
    const std::string far = "400001.000000123 5000002.000000456 -99.000000789";  // centre or translation
    const std::string ident = "1 0 0\n0 1 0\n0 0 1\n";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        // Rotations in the table are all the identity, so t differs from the text in its signs
        // alone.
        std::array<double, 3> t;  // camera 0
        double v;                 // image y of the first observation
    };
    // The Bundler text holds its point twice because that reader wants at least two points; the
    // other formats accept one.
    const Case cases[] = {
        {"nvm quaternion (t = -c)", "m.nvm",
         "NVM_V3\n2\na.png 1000 1 0 0 0 " + far + " 0 0\nb.png 1000 1 0 0 0 0 0 0 0 0\n1\n" + point +
             " 1 2 3 1 0 0 7.123456789 8.123456789\n",
         {-400001.000000123, -5000002.000000456, 99.000000789}, 8.123456789},
        {"nvm R9T", "m.nvm",
         "NVM_V3_R9T\n2\na.png 1000 1 0 0 0 1 0 0 0 1 " + far +
             " 0 0\nb.png 1000 1 0 0 0 1 0 0 0 1 0 0 0 0 0\n1\n" + point + " 1 2 3 1 0 0 7.123456789 8.123456789\n",
         {400001.000000123, 5000002.000000456, -99.000000789}, 8.123456789},
        {"bundler (t = (b0, -b1, -b2))", "bundle.out",
         "2 2\n1000 0 0\n" + ident + far + "\n1000 0 0\n" + ident + "0 0 0\n" + point +
             "\n1 2 3\n1 0 0 7.123456789 8.123456789\n" + point + "\n1 2 3\n1 1 0 1 1\n",
         {400001.000000123, -5000002.000000456, 99.000000789}, -8.123456789},
        {"plain (t = (b0, -b1, -b2))", "p.txt",
         "2 1 1\n0 0 7.123456789 8.123456789\n0 0 0 " + far + " 1000 0 0\n0 0 0 0 0 0 1000 0 0\n" + point +
             "\n",
         {400001.000000123, -5000002.000000456, 99.000000789}, -8.123456789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Written for every case, but it matters just for bundle.out, where it is the last list
        // name tried.
        Write_Text(dir / "list.txt", "a.png\nb.png\n");
        SparseReconstruction rec;
        const ReadResult r = Read_File(dir / c.file, c.text, rec);
        ASSERT_TRUE(r.status) << r.status.message;
        // The size checks stop the case before the indexing below could go past the end.
        ASSERT_EQ(rec.cameras.size(), 2u);
        ASSERT_FALSE(rec.points.empty());
        // Compared exactly, not within a tolerance: reader and compiler must arrive at the same
        // double for the same digits.
        EXPECT_EQ(rec.points[0], want_point);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(rec.cameras[0].t[a], c.t[a]) << a;
        EXPECT_EQ(rec.measurement_pos[0], (std::array<double, 2>{7.123456789, c.v}));
    }
}

// Each case breaks one thing and expects the message that belongs to it, so the table also fixes
// the order of the checks, for instance that a count too large for the file is refused before its
// records are read.
TEST(SparseReaders, MalformedInputsFailWithTheFileAndWhatIsWrong) {
    const std::string nvm_cam = "a.png 1000 1 0 0 0 0 0 -5 0 0\n";
    const std::string bundle_cam = "1000 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n";
    // The camera of bundle_cam with longer numbers and a focal length of 1000.25. The truncated
    // case that uses it must fail at the parameters of camera 1, not earlier at the check of the
    // counts.
    const std::string bundle_cam_long =
        "1000.25 0.0 0.0\n1.0 0.0 0.0\n0.0 1.0 0.0\n0.0 0.0 1.0\n0.0 0.0 0.0\n";
    // Two complete cameras, zero rotation and translation. A case that puts a bad camera in front
    // expects the failure at camera 0.
    const std::string plain_cams = "0 0 0 0 0 0 500 0 0\n0 0 0 0 0 0 500 0 0\n";
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        // A part of the message; the loop checks the beginning with the path separately.
        std::string expected;
    };
    // Some failures arise from derived values. A focal length of 1e-30 with distortion 1 gives 1 /
    // (1e-30)^2 = 1e60, too large for a float. The rotation vector 1e200 has a square that
    // overflows, so its matrix holds no finite numbers. The count 99999999999 exceeds an int,
    // whose largest value is 2147483647.
    const Case cases[] = {
        {"nvm truncated camera", "m.nvm", "NVM_V3\n2\n" + nvm_cam + "b.png 1000 1 0 0 0\n",
         "line 4: the file ends where the centre of camera 1 was expected"},
        {"nvm one camera", "m.nvm", "NVM_V3\n1\n" + nvm_cam, "at least 2 cameras"},
        {"nvm negative camera count", "m.nvm", "NVM_V3\n-3\n", "at least 2 cameras"},
        {"nvm absurd camera count", "m.nvm", "NVM_V3\n100000000\n" + nvm_cam,
         "larger than the file could hold"},
        {"nvm count beyond int", "m.nvm", "NVM_V3\n99999999999\n", "the camera count is out of range"},
        {"nvm non-numeric focal", "m.nvm", "NVM_V3\n2\na.png abc 1 0 0 0 0 0 0 0 0\n" + nvm_cam,
         "the focal length of camera 0 is not a valid number: \"abc\""},
        {"nvm number with trailing text", "m.nvm", "NVM_V3\n2\na.png 1000x 1 0 0 0 0 0 0 0 0\n" + nvm_cam,
         "not a valid number: \"1000x\""},
        {"nvm nan", "m.nvm", "NVM_V3\n2\na.png nan 1 0 0 0 0 0 0 0 0\n" + nvm_cam,
         "not a valid number: \"nan\""},
        {"nvm no points", "m.nvm", "NVM_V3\n2\n" + nvm_cam + nvm_cam + "0\n", "the point count is 0"},
        {"nvm missing point section", "m.nvm", "NVM_V3\n2\n" + nvm_cam + nvm_cam,
         "where the point count was expected"},
        {"nvm absurd point count", "m.nvm", "NVM_V3\n2\n" + nvm_cam + nvm_cam + "5000\n0 0 0 0 0 0 0\n",
         "larger than the file could hold"},
        {"nvm negative observation count", "m.nvm", "NVM_V3\n2\n" + nvm_cam + nvm_cam + "1\n0 0 0 0 0 0 -1\n",
         "point 0 has the observation count -1"},
        {"nvm observation camera out of range", "m.nvm",
         "NVM_V3\n2\n" + nvm_cam + nvm_cam + "1\n0 0 0 0 0 0 1 2 0 1 1\n",
         "observation 0 of point 0 names camera 2, but the file holds 2 cameras"},
        {"nvm absurd observation count", "m.nvm",
         "NVM_V3\n2\n" + nvm_cam + nvm_cam + "1\n0 0 0 0 0 0 9 0 0 1 1\n",
         "point 0 has the observation count 9, more than the file could hold"},
        {"nvm truncated observation", "m.nvm",
         "NVM_V3\n2\n" + nvm_cam + nvm_cam + "1\n0 0 0 0 0 0 2 0 0 10.5 11.5 1 0 2.25\n",
         "the file ends where observation 1 of point 0 was expected"},
        {"bundler one point", "b.out", "2 1\n", "at least 2 of each"},
        {"bundler absurd counts", "b.out", "2 90000000\n" + bundle_cam + bundle_cam,
         "larger than the file could hold"},
        {"bundler truncated camera", "b.out", "2 2\n" + bundle_cam_long + "1000.25 0.0 0.0\n1.0 0.0 0.0\n",
         "the parameters of camera 1"},
        {"bundler observation camera negative", "b.out",
         "2 2\n" + bundle_cam + bundle_cam + "0 0 0\n0 0 0\n1 -1 0 1 1\n0 0 0\n0 0 0\n0\n",
         "names camera -1"},
        {"bundler truncated points", "b.out",
         "2 2\n" + bundle_cam + bundle_cam + "0 0 0\n0 0 0\n1 0 0 1 1\n0 0 0\n", "the colour of point 1"},
        {"plain header not numeric", "p.txt", "two 2 2\n",
         "the header (camera, point and observation counts)"},
        {"plain negative count", "p.txt", "2 -1 0\n", "out of range: \"-1\""},
        {"plain absurd count", "p.txt", "2 2 99999999999\n", "larger than the file could hold"},
        {"plain point index out of range", "p.txt", "2 2 1\n0 5 1 1\n" + plain_cams + "0 0 0\n0 0 0\n",
         "observation 0 names point 5, but the file holds 2 points"},
        {"plain negative point index", "p.txt", "2 2 1\n0 -1 1 1\n" + plain_cams + "0 0 0\n0 0 0\n",
         "names point -1"},
        {"plain camera index out of range", "p.txt", "2 2 1\n2 0 1 1\n" + plain_cams + "0 0 0\n0 0 0\n",
         "names camera 2"},
        {"plain truncated points", "p.txt", "2 2 1\n0 0 1 1\n" + plain_cams + "0 0 0\n0 0\n",
         "the position of point 1"},
        // Values that fit a double but not a float are refused rather than made infinite.
        {"plain coordinate beyond float", "p.txt", "2 2 1\n0 0 1 1\n" + plain_cams + "0 0 0\n0 1e39 0\n",
         "line 6: the position of point 1 is out of range: \"1e39\""},
        {"plain observation beyond float", "p.txt", "2 2 1\n0 0 -1e39 1\n" + plain_cams + "0 0 0\n0 0 0\n",
         "line 2: observation 0 is out of range: \"-1e39\""},
        {"plain translation beyond float", "p.txt",
         "2 2 1\n0 0 1 1\n0 0 0 0 1e39 0 500 0 0\n" + plain_cams + "0 0 0\n0 0 0\n",
         "line 3: camera 0 holds a value beyond the range of a float"},
        {"plain rotation vector too long", "p.txt",
         "2 2 1\n0 0 1 1\n1e200 0 0 0 0 0 500 0 0\n" + plain_cams + "0 0 0\n0 0 0\n",
         "line 3: camera 0 holds a value beyond the range of a float"},
        {"nvm coordinate beyond float", "m.nvm", "NVM_V3\n2\n" + nvm_cam + nvm_cam + "1\n0 1e39 0 0 0 0 0\n",
         "the position of point 0 is out of range: \"1e39\""},
        {"nvm centre beyond float", "m.nvm", "NVM_V3\n2\na.png 1000 1 0 0 0 0 0 -1e300 0 0\n" + nvm_cam,
         "line 3: camera 0 holds a value beyond the range of a float"},
        {"nvm distortion beyond float", "m.nvm", "NVM_V3\n2\na.png 1e-30 1 0 0 0 0 0 0 1 0\n" + nvm_cam,
         "line 3: camera 0 holds a value beyond the range of a float"},
        {"nvm rotation beyond float", "m.nvm",
         "NVM_V3_R9T\n2\na.png 1000 1e39 0 0 0 1 0 0 0 1 0 0 0 0 0\n"
         "b.png 1000 1 0 0 0 1 0 0 0 1 0 0 0 0 0\n",
         "line 3: camera 0 holds a value beyond the range of a float"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SparseReconstruction rec;
        const ReadResult r = Read_File(dir / c.file, c.text, rec);
        EXPECT_FALSE(r.status) << c.name;
        // rfind with start position 0 can match at the very beginning or not at all, so 0 means
        // that the message starts with this prefix.
        EXPECT_EQ(r.status.message.rfind("Error: " + (dir / c.file) + ": ", 0), 0u)
            << c.name << ": " << r.status.message;
        EXPECT_TRUE(Contains(r.status.message, c.expected)) << c.name << ": " << r.status.message;
    }
}

// The COLMAP streams agree with each other, so the y coordinate 1e39 is the one thing that can
// fail.
TEST(ColmapReader, CoordinateBeyondFloatIsRefused) {
    std::istringstream cameras("1 PINHOLE 64 48 100 100 32 24\n");
    // Each image takes two lines, the pose with the name and then its 2D points. Both images refer
    // to point 7.
    std::istringstream images("1 1 0 0 0 0 0 5 1 a.png\n10 20 7\n2 1 0 0 0 1 0 5 1 b.png\n11 21 7\n");
    // The last four numbers are the track: image 1 and image 2, each with its 2D point 0.
    std::istringstream points("7 0.5 1e39 0 255 0 0 0.5 1 0 2 0\n");
    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    const Status st = Read_COLMAP_Text(cameras, images, points, rec);
    // The text is not needed, but the call ends the capture and restores stdout.
    testing::internal::GetCapturedStdout();
    // The message names the point by its id 7, not by its position in the file, and a stream is
    // reported under the usual file name.
    EXPECT_EQ(st.message, "Error: points3D.txt: line 1: the position of point 7 is out of range: \"1e39\"");
}

TEST(SparseReaders, MissingFileAndStreamOverloads) {
    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    // The file name still selects the NVM reader, and the message comes from the failed open.
    const Status st = Read_Sparse_Reconstruction("/nonexistent/model.nvm", rec);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.message, "Error: /nonexistent/model.nvm: cannot open the file");

    std::istringstream in(kNvmQuaternion);
    SparseReconstruction from_stream;
    testing::internal::CaptureStdout();
    // Without a file there is no name to pick a reader, so the stream overload is called directly.
    EXPECT_TRUE(Read_NVM(in, from_stream));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(from_stream.cameras.size(), 2u);
    std::istringstream bad("NVM_V3\n2\na.png 1000 x 0 0 0 0 0 0 0 0\nb.png 1000 1 0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(Read_NVM(bad, from_stream, "in-memory").message,
              "Error: in-memory: line 3: the rotation of camera 0 is not a valid number: \"x\"");
}

}  // namespace
