#include "init/dense_stereo.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/scene.h"
#include "common/test_address_space.h"
#include "common/test_cameras.h"
#include "common/test_depth_file.h"
#include "common/test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using kelvane_test::Camera_At;

// Smooth random texture on the plane: value noise on a lattice of the given spacing, smoothstep-blended.
double Lattice(int64_t i, int64_t j) {
    uint64_t h =
        static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h % 1000) / 999.0;
}

double Texture(double x, double y, double spacing) {
    const double fx = x / spacing, fy = y / spacing;
    const double ix = std::floor(fx), iy = std::floor(fy);
    double a = fx - ix, b = fy - iy;
    a = a * a * (3 - 2 * a);
    b = b * b * (3 - 2 * b);
    const int64_t i = static_cast<int64_t>(ix), j = static_cast<int64_t>(iy);
    const double v = (1 - a) * (1 - b) * Lattice(i, j) + a * (1 - b) * Lattice(i + 1, j) +
                     (1 - a) * b * Lattice(i, j + 1) + a * b * Lattice(i + 1, j + 1);
    return 30.0 + 190.0 * v;
}

// Renders the textured plane z = plane_z as seen by cam, w x h pixels, one ray per pixel centre (col, row).
cv::Mat RenderPlane(const Camera& cam, int w, int h, double plane_z, double spacing = 0.05) {
    cv::Mat img(h, w, CV_8UC1);
    const Vec3d O = Camera_Centre(cam);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const Vec3d d = Pixel_Ray(cam, c, r);
            const Vec3d X = O + ((plane_z - O.z) / d.z) * d;
            img.at<unsigned char>(r, c) = cv::saturate_cast<unsigned char>(Texture(X.x, X.y, spacing));
        }
    return img;
}

// ---------------------------------------------------------------------------------------------------------
// Sample_Bilinear

TEST(SampleBilinear, InterpolatesInsideAndRefusesTheLastColumnRowAndOutside) {
    cv::Mat img(3, 4, CV_32FC1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) img.at<float>(r, c) = static_cast<float>(10 * r + c);
    const struct {
        double x, y, expected;
    } cases[] = {
        {0.0, 0.0, 0.0},      {1.0, 1.0, 11.0},      {0.5, 0.5, 5.5},    {2.25, 1.75, 19.75},
        {2.999, 1.0, 12.999},  // just before the last column: still interpolated
        {3.0, 1.0, -1.0},      // the last column
        {1.0, 2.0, -1.0},      // the last row
        {-0.001, 1.0, -1.0},  {1.0, -0.5, -1.0},     {100.0, 1.0, -1.0}, {-99999.0, -999999.0, -1.0},
        {NAN, 1.0, -1.0},     {1.0, INFINITY, -1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Sample_Bilinear(img, c.x, c.y), c.expected, 1e-9) << c.x << ", " << c.y;
    EXPECT_EQ(Sample_Bilinear(cv::Mat(), 0.0, 0.0), -1.0);
    EXPECT_EQ(Sample_Bilinear(cv::Mat(1, 5, CV_32FC1, cv::Scalar(3)), 1.0, 0.0), -1.0);  // a single row
}

// ---------------------------------------------------------------------------------------------------------
// Add_Points_From_DepthMap

// The number of new points of a call that must succeed.
int Added_Points(const std::vector<Camera>& cams, const std::vector<cv::Mat>& imgs, const cv::Mat& depth,
                 const cv::Mat& score, const Box3& box, PointCameraRaysMap& map) {
    int added = -1;
    const Status st = Add_Points_From_DepthMap(cams, imgs, depth, score, box, map, &added);
    EXPECT_TRUE(st.ok) << st.message;
    return added;
}

// A 40 x 40 reference view at the origin looking along +z, principal point on cell (5, 5): 10 x 10 maps.
class AddPointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cam = Camera_At(50, 50, 20, 20, {0, 0, 0});
        img = cv::Mat(40, 40, CV_8UC1);
        for (int r = 0; r < 40; ++r)
            for (int c = 0; c < 40; ++c) img.at<unsigned char>(r, c) = static_cast<unsigned char>(3 * r + c);
        depth = cv::Mat(10, 10, CV_32FC1, cv::Scalar(2.0f));
        score = cv::Mat(10, 10, CV_32FC1, cv::Scalar(0.9f));
    }
    int Add(float zmax = 10.0f) {
        return Added_Points({cam}, {img}, depth, score, Box3{{-10, -10, 0}, {10, 10, zmax}}, map);
    }
    Camera cam;
    cv::Mat img, depth, score;
    PointCameraRaysMap map;
};

TEST_F(AddPointsTest, CreatesOnePointPerInteriorCellColumnByColumn) {
    EXPECT_EQ(Add(), 64);
    ASSERT_EQ(map.points.size(), 64u);
    ASSERT_EQ(map.cameras.size(), 1u);
    // Column 1 top to bottom first, then column 2.
    const int index[3] = {0, 1, 8}, expected_px[3] = {4, 4, 8}, expected_py[3] = {4, 8, 4};
    for (int k = 0; k < 3; ++k) {
        const PointRays& P = map.points[index[k]];
        ASSERT_EQ(P.proj2d.size(), 1u);
        EXPECT_EQ(P.proj2d[0].x, expected_px[k]);
        EXPECT_EQ(P.proj2d[0].y, expected_py[k]);
        EXPECT_EQ(P.proj2d[0].view_idx, 0);
        EXPECT_EQ(P.proj2d[0].camera_idx, 0);
        EXPECT_FLOAT_EQ(P.proj2d[0].score, 0.9f);
        const Vec3d X = BackProject_Pixel(cam, expected_px[k], expected_py[k], 2.0);
        EXPECT_DOUBLE_EQ(P.position.x, X.x);
        EXPECT_DOUBLE_EQ(P.position.y, X.y);
        EXPECT_DOUBLE_EQ(P.position.z, X.z);
        const int grey = img.at<unsigned char>(expected_py[k], expected_px[k]);
        EXPECT_EQ(P.r, grey);
        EXPECT_EQ(P.g, grey);
        EXPECT_EQ(P.b, grey);
        EXPECT_FALSE(P.no_merge);
    }
}

TEST_F(AddPointsTest, ScoreMustExceedOneHalfStrictly) {
    score.setTo(0.0f);
    score.at<float>(3, 2) = 0.5f;
    score.at<float>(4, 2) = std::nextafter(0.5f, 1.0f);
    EXPECT_EQ(Add(), 1);
    ASSERT_EQ(map.points.size(), 1u);
    EXPECT_EQ(map.points[0].proj2d[0].y, 16.0);
    ASSERT_EQ(map.cameras.size(), 1u);
}

// The cell at the principal point back-projects to (0, 0, depth) exactly: on the faces x = 0 and y = 0 of
// the box [0, 1] x [0, 1] x [0, 2], and on z = 2 too when its depth is 2.
TEST_F(AddPointsTest, PointOnABoxFaceIsCreatedOutsideNever) {
    const struct {
        float depth;
        bool created;
    } cases[] = {{1.0f, true}, {2.0f, true}, {std::nextafter(2.0f, 3.0f), false}, {50.0f, false}};
    for (const auto& c : cases) {
        PointCameraRaysMap m;
        score.setTo(0.0f);
        score.at<float>(5, 5) = 1.0f;
        depth.at<float>(5, 5) = c.depth;
        EXPECT_EQ(Added_Points({cam}, {img}, depth, score, Box3{{0, 0, 0}, {1, 1, 2}}, m), c.created ? 1 : 0)
            << c.depth;
        EXPECT_EQ(m.cameras.size(), 1u) << "the view is recorded even without points";
    }
    // A cell of very good score whose point lies beyond every face is never created.
    PointCameraRaysMap m;
    score.setTo(1.0f);
    EXPECT_EQ(Added_Points({cam}, {img}, depth, score, Box3{{5, 5, 5}, {6, 6, 6}}, m), 0);
    EXPECT_TRUE(m.points.empty());
}

// A second view at the same centre, its principal point one pixel further on, sees every existing point a
// quarter cell beyond a cell: within 0.1 % of the depths of its own map and with the 2 x 2 surrounding
// scores above 0.5 they gain an observation, and the cells they cover make no new point.
TEST_F(AddPointsTest, ExistingPointsGainObservationsWhereTheMapAgrees) {
    ASSERT_EQ(Add(), 64);
    const Camera second = Camera_At(50, 50, 21, 21, {0, 0, 0});
    const struct {
        float second_depth;
        int new_points;
        int observed;
    } cases[] = {{2.0f, 0, 64}, {2.0f * 1.0005f, 0, 64}, {2.0f * 1.002f, 64, 0}, {2.0f * 0.998f, 64, 0}};
    for (const auto& c : cases) {
        PointCameraRaysMap m = map;
        cv::Mat d2(10, 10, CV_32FC1, cv::Scalar(c.second_depth));
        EXPECT_EQ(Added_Points({second}, {img}, d2, score, Box3{{-10, -10, 0}, {10, 10, 10}}, m),
                  c.new_points)
            << c.second_depth;
        ASSERT_EQ(m.cameras.size(), 2u);
        int observed = 0;
        for (int k = 0; k < 64; ++k) {
            if (m.points[k].proj2d.size() != 2) continue;
            ++observed;
            const Proj2D& o = m.points[k].proj2d[1];
            EXPECT_EQ(o.view_idx, 1);
            EXPECT_EQ(o.camera_idx, 1);
            EXPECT_NEAR(o.x, m.points[k].proj2d[0].x + 1, 1e-9);
            EXPECT_NEAR(o.y, m.points[k].proj2d[0].y + 1, 1e-9);
        }
        EXPECT_EQ(observed, c.observed) << c.second_depth;
    }
}

TEST_F(AddPointsTest, AScoreOfOneHalfInTheSurroundingCellsBlocksTheObservation) {
    ASSERT_EQ(Add(), 64);
    // Seen from the shifted view, the point of cell (col c, row r) samples at (c + 0.25, r + 0.25), its block
    // being columns c, c + 1 and rows r, r + 1; point index (c - 1) * 8 + r - 1. The score of exactly 0.5 at
    // (col 4, row 5) blocks the points of cells (3, 4), (4, 4), (3, 5), (4, 5) and makes no point itself.
    const Camera second = Camera_At(50, 50, 21, 21, {0, 0, 0});
    cv::Mat s2 = score.clone();
    s2.at<float>(5, 4) = 0.5f;
    EXPECT_EQ(Added_Points({second}, {img}, depth, s2, Box3{{-10, -10, 0}, {10, 10, 10}}, map), 0);
    for (int k = 0; k < 64; ++k) {
        const bool blocked = (k == 2 * 8 + 3) || (k == 3 * 8 + 4) || (k == 2 * 8 + 4) || (k == 3 * 8 + 3);
        EXPECT_EQ(map.points[k].proj2d.size(), blocked ? 1u : 2u) << k;
    }
}

// A mask margin widens the block that a confirmed point keeps free of new points: one point at cell (5, 5)
// blocks the 2 x 2 cells (5..6, 5..6) without a margin, the 4 x 4 cells (4..7, 4..7) with a margin of 1 and
// the 6 x 6 cells (3..8, 3..8), cut by the map's inner border, with 2.
TEST_F(AddPointsTest, AMaskMarginKeepsTheCellsAroundAConfirmedPointFree) {
    score.setTo(0.0f);
    score.at<float>(5, 5) = 0.9f;
    ASSERT_EQ(Add(), 1);
    score.setTo(0.9f);
    const Camera second = Camera_At(50, 50, 21, 21, {0, 0, 0});  // sees the point at cell (5.25, 5.25)
    const struct {
        int margin;
        int blocked;
    } cases[] = {{0, 4}, {1, 16}, {2, 36}};
    for (const auto& c : cases) {
        PointCameraRaysMap m = map;
        int added = -1;
        EXPECT_TRUE(Add_Points_From_DepthMap({second}, {img}, depth, score, Box3{{-10, -10, 0}, {10, 10, 10}},
                                             m, &added, c.margin)
                        .ok);
        EXPECT_EQ(added, 64 - c.blocked) << c.margin;
        EXPECT_EQ(m.points[0].proj2d.size(), 2u) << c.margin;
    }
}

TEST(FineMatching, TexturedImagesQualifyAndDarkOrPlainOnesDoNot) {
    cv::RNG rng(3);
    cv::Mat textured(120, 160, CV_8UC1), dark(120, 160, CV_8UC1),
        small_object(120, 160, CV_8UC1, cv::Scalar(20));
    rng.fill(textured, cv::RNG::UNIFORM, 0, 256);
    rng.fill(dark, cv::RNG::UNIFORM, 20, 26);  // grey 20 to 25: a standard deviation under 2 levels
    cv::Mat patch = small_object(cv::Rect(70, 50, 12, 12));
    rng.fill(patch, cv::RNG::UNIFORM, 0, 256);  // textured on under 2 % of the frame
    EXPECT_TRUE(Supports_Fine_Matching(textured));
    EXPECT_FALSE(Supports_Fine_Matching(dark));
    EXPECT_FALSE(Supports_Fine_Matching(small_object));
    EXPECT_FALSE(Supports_Fine_Matching(cv::Mat(120, 160, CV_8UC1, cv::Scalar(128))));
    EXPECT_FALSE(Supports_Fine_Matching(cv::Mat()));
}

// Inputs it cannot use: the line, a failure, no point (a view that is there is still recorded).
TEST_F(AddPointsTest, UnusableInputsFailWithTheirLine) {
    const cv::Mat small(5, 5, CV_32FC1, cv::Scalar(2.0f));
    const struct {
        std::vector<Camera> cams;
        cv::Mat depth;
        const char* line;
        std::size_t cameras;
    } cases[] = {
        {{}, depth, "Error: no reference view in Add_Points_From_DepthMap()\n", 0},
        {{cam},
         small,
         "Error: reference image, depth map and score map do not match in Add_Points_From_DepthMap()\n",
         1},
    };
    for (const auto& c : cases) {
        PointCameraRaysMap m;
        int added = 7;
        testing::internal::CaptureStdout();
        const Status st = Add_Points_From_DepthMap(c.cams, {img}, c.depth, score,
                                                   Box3{{-10, -10, 0}, {10, 10, 10}}, m, &added);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(st.message + "\n", c.line);
        EXPECT_EQ(added, 0);
        EXPECT_TRUE(m.points.empty());
        EXPECT_EQ(m.cameras.size(), c.cameras);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Local sets and the consistency filter

TEST(LocalViewIndices, UsesTheFirstFourValidNeighboursInOrder) {
    const std::vector<bool> usable = {true, true, true, true, true, true, true, false};
    const struct {
        std::vector<int> neighbors;
        int i;
        std::vector<int> expected;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, 0, {0, 1, 2, 3, 4}},
        {{6, 5, 4, 3, 2, 1}, 0, {0, 6, 5, 4, 3}},
        {{-1, 8, 3, 3, 100, 2}, 1, {1, 3, 3, 2}},  // out of range and the own index skipped
        {{1, 7, 2}, 0, {0, 1, 2}},                 // an image without pixels is skipped
        {{-3, 0, 9, 7}, 0, {0}},                   // nothing usable: cannot be matched
        {{}, 4, {4}},
        {{1, 2}, 7, {}},  // the reference itself has no pixels
    };
    for (const auto& c : cases) EXPECT_EQ(Local_View_Indices(c.neighbors, c.i, usable), c.expected) << c.i;
}

// The number of cells a call that must succeed rejects.
int Rejected_Cells(const std::vector<Camera>& cams, const std::vector<int>& indices,
                   const std::vector<cv::Mat>& depthList, cv::Mat& score) {
    int rejected = -1;
    const Status st = Filter_DepthMap_By_Neighbors(cams, indices, depthList, score, &rejected);
    EXPECT_TRUE(st.ok) << st.message;
    return rejected;
}

// Two views of the plane z = 3 a baseline apart, with exact depth maps at matching resolution.
class ConsistencyFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cams = {Camera_At(60, 60, 40, 30, {0, 0, 0}), Camera_At(60, 60, 40, 30, {0.3, 0, 0})};
        depthList = {ExactDepth(cams[0]), ExactDepth(cams[1])};
        score = cv::Mat(15, 20, CV_32FC1, cv::Scalar(0.8f));
    }
    static cv::Mat ExactDepth(const Camera& cam) {
        cv::Mat d(15, 20, CV_32FC1);
        for (int r = 0; r < 15; ++r)
            for (int c = 0; c < 20; ++c)
                d.at<float>(r, c) = static_cast<float>(3.0 / Pixel_Ray(cam, 4 * c, 4 * r).z);
        return d;
    }
    std::vector<Camera> cams;
    std::vector<cv::Mat> depthList;
    cv::Mat score;
};

TEST_F(ConsistencyFilterTest, RejectsTheCellTheNeighbourContradicts) {
    // Halving the depth doubles the disparity (6 to 12 pixels): the round trip misses by 6 pixels.
    depthList[0].at<float>(7, 10) *= 0.5f;
    const int rejected = Rejected_Cells(cams, {0, 1}, depthList, score);
    EXPECT_EQ(score.at<float>(7, 10), 0.0f);
    for (const auto& rc : {std::pair{7, 9}, {7, 11}, {6, 10}, {8, 10}})
        EXPECT_EQ(score.at<float>(rc.first, rc.second), 0.8f) << rc.first << ", " << rc.second;
    // Besides it, only cells whose point leaves the neighbour's map (a disparity of 6 pixels) are rejected,
    // and the outer ring is not visited.
    int zeros = 0;
    for (int r = 0; r < 15; ++r)
        for (int c = 0; c < 20; ++c) {
            if (score.at<float>(r, c) != 0.0f) continue;
            ++zeros;
            const bool ring = r == 0 || r == 14 || c == 0 || c == 19;
            EXPECT_FALSE(ring);
            EXPECT_TRUE((r == 7 && c == 10) || c <= 2) << r << ", " << c;
        }
    EXPECT_EQ(zeros, rejected);
    EXPECT_GT(rejected, 1);
}

TEST_F(ConsistencyFilterTest, ANeighbourWithoutAMapConfirmsNothing) {
    depthList[1] = cv::Mat();
    EXPECT_EQ(Rejected_Cells(cams, {0, 1}, depthList, score), 18 * 13);
    EXPECT_EQ(cv::countNonZero(score), 2 * 20 + 2 * 13);
}

TEST_F(ConsistencyFilterTest, OneConfirmingNeighbourSuffices) {
    // A third view whose map is wrong everywhere does not overrule the good neighbour.
    cams.push_back(Camera_At(60, 60, 40, 30, {-0.3, 0, 0}));
    depthList.push_back(cv::Mat(15, 20, CV_32FC1, cv::Scalar(1.0f)));
    cv::Mat s2 = score.clone();
    const int only_good = Rejected_Cells({cams[0], cams[1]}, {0, 1}, depthList, s2);
    cv::Mat s3(15, 20, CV_32FC1, cv::Scalar(0.8f));
    EXPECT_EQ(Rejected_Cells(cams, {0, 1, 2}, depthList, s3), only_good);
    cv::Mat s_bad(15, 20, CV_32FC1, cv::Scalar(0.8f));
    EXPECT_EQ(Rejected_Cells({cams[0], cams[2]}, {0, 2}, depthList, s_bad), 18 * 13);
}

// A local set or maps it cannot use: the line, a failure, and the score map as it was.
TEST_F(ConsistencyFilterTest, UnusableInputsFailWithTheirLineAndChangeNothing) {
    const std::string sets =
        "Error: the local set's cameras and indices do not match in Filter_DepthMap_By_Neighbors()\n";
    const std::string maps =
        "Error: the reference's depth map and score map do not match in Filter_DepthMap_By_Neighbors()\n";
    const cv::Mat wrong_size(5, 5, CV_32FC1, cv::Scalar(0.8f));
    const struct {
        std::vector<Camera> cams;
        std::vector<int> indices;
        cv::Mat score;
        const std::string& line;
    } cases[] = {{{}, {}, score, sets},
                 {cams, {0}, score, sets},
                 {cams, {5, 1}, score, maps},
                 {cams, {0, 1}, wrong_size, maps}};
    for (const auto& c : cases) {
        cv::Mat s = c.score.clone();
        int rejected = 7;
        testing::internal::CaptureStdout();
        const Status st = Filter_DepthMap_By_Neighbors(c.cams, c.indices, depthList, s, &rejected);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(st.message + "\n", c.line);
        EXPECT_EQ(rejected, 0);
        EXPECT_EQ(cv::countNonZero(s != c.score), 0);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The whole stage on scenes that need no matching

// Scenes in which no view can be a reference view: the stage sweeps nothing, adds no camera and no point,
// says why for each view (and how often), and completes.
TEST(DenseStereo, ViewsThatCannotBeReferencesAreSkippedWithTheirLines) {
    const Camera cam = Camera_At(100, 100, 32, 24, {0, 0, -3});
    const cv::Mat img(48, 64, CV_8UC1, cv::Scalar(9));
    const std::string no_neighbours = " because # neighbor images smaller than 2\n";
    const struct {
        const char* name;
        std::vector<Camera> cams;
        std::vector<cv::Mat> imgs;
        std::vector<std::vector<int>> neighbors;
        std::string exact;                               // the whole output, when given
        std::string first;                               // the output's first line, when given
        std::vector<std::pair<std::string, int>> lines;  // each text and how many times it is printed
    } cases[] = {
        {"one image",
         {cam},
         {img},
         {{}},
         "\rrunning dense mulit-view stereo on image 1/1"
         "Skip key frame 0" +
             no_neighbours + "Skip key frame 0" + no_neighbours,
         "",
         {}},
        {"every neighbour invalid",
         {cam, cam},
         {img, img},
         {{0, 5}, {-1}},
         "",
         "",
         {{"Skip key frame 0" + no_neighbours, 2}, {"Skip key frame 1" + no_neighbours, 2}}},
        {"neighbour list of the wrong length, treated as empty",
         {cam, cam},
         {img, img},
         {},
         "",
         "Error: image_neighbors.size() != num_images in "
         "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()\n",
         {{"Skip key frame 0" + no_neighbours, 2}, {"Skip key frame 1" + no_neighbours, 2}}},
        // Both views look away from the box: the depth range is inverted.
        {"empty depth range",
         {Camera_At(100, 100, 32, 24, {0, 0, 5}), Camera_At(100, 100, 32, 24, {0.2, 0, 5})},
         {img, img},
         {{1}, {0}},
         "",
         "",
         {{"Warning: skip key frame 0 because its depth range", 1},
          {"Warning: skip key frame 1 because its depth range", 1},
          {"Skip key frame", 0}}},
        // The empty image is no reference and no neighbour: the other view is left without one.
        {"empty image",
         {cam, cam},
         {cv::Mat(), img},
         {{1}, {0}},
         "",
         "",
         {{"Warning: skip key frame 0 because its image is empty\n", 1},
          {"Skip key frame 0", 0},
          {"Skip key frame 1" + no_neighbours, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PointCameraRaysMap map;
        DenseStereoMaps maps;
        CaptureStdout();
        const Status st = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
            c.cams, c.imgs, c.neighbors, map, Box3{{-1, -1, -1}, {1, 1, 1}}, 0.5f, &maps);
        const std::string out = GetCapturedStdout();
        EXPECT_TRUE(st.ok) << st.message;
        EXPECT_TRUE(map.cameras.empty());
        EXPECT_TRUE(map.points.empty());
        ASSERT_EQ(maps.depthList.size(), c.cams.size());
        for (const cv::Mat& depth : maps.depthList) EXPECT_TRUE(depth.empty());
        if (!c.exact.empty()) {
            EXPECT_EQ(out, c.exact);
        }
        if (!c.first.empty()) {
            EXPECT_EQ(out.rfind(c.first, 0), 0u) << out;
        }
        for (const auto& [text, times] : c.lines) {
            int found = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
            EXPECT_EQ(found, times) << text << " in\n" << out;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// PlaneSweep_Height_CUDA

// A fronto-parallel textured plane seen by two views a baseline apart, with fractional intrinsics that differ
// between the views: rounding them would move the target's projections by most of a pixel. The plane lies
// 0.37 of a plane step above plane 60 of the sweep; one step is a quarter of a pixel of disparity.
class PlaneSweepTest : public ::testing::Test {
  protected:
    static constexpr int kW = 96, kH = 80;
    static constexpr float kDmin = 0.5f, kDmax = 10.5f;
    void SetUp() override {
        step = (kDmax - kDmin) / 400.0f;
        plane_z = kDmin + (60 + 0.37) * step;
        ref = Camera_At(100.9, 101.7, 47.6, 39.3, {0, 0, 0});
        tar = Camera_At(100.2, 100.6, 48.4, 40.8, {0.4, 0.02, 0});
        ref_img = RenderPlane(ref, kW, kH, plane_z);
        tar_img = RenderPlane(tar, kW, kH, plane_z);
    }
    struct Errors {
        double median = 0.0, max = 0.0, min_score = 1.0;
    };
    // Depth errors in plane steps over the cells whose windows see the plane in the target (which sees it
    // 20 pixels further left).
    Errors Measure(const cv::Mat& depth, const cv::Mat& score) const {
        Errors e;
        std::vector<double> err;
        for (int row = 2; row < kH / 4 - 2; ++row)
            for (int col = 7; col < kW / 4 - 2; ++col) {
                const double cos_ray = Pixel_Ray(ref, 4 * col, 4 * row).z;
                err.push_back(std::fabs(depth.at<float>(row, col) * cos_ray - plane_z) / step);
                e.min_score = std::min(e.min_score, static_cast<double>(score.at<float>(row, col)));
            }
        std::sort(err.begin(), err.end());
        e.median = err[err.size() / 2];
        e.max = err.back();
        return e;
    }
    float step = 0.0f;
    double plane_z = 0.0;
    Camera ref, tar;
    cv::Mat ref_img, tar_img;
};

TEST_F(PlaneSweepTest, RecoversAFrontoParallelPlaneToSubPlanePrecision) {
    cv::Mat depth, score;
    // The same rig in a world frame turned about y (old X = Rw X', so R becomes R Rw and t stays): the
    // sweep must re-express both poses in the reference frame.
    Camera ref_moved = ref, tar_moved = tar;
    const double a = 0.3, c = std::cos(a), s = std::sin(a);
    const double Rw[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    for (Camera* cam : {&ref_moved, &tar_moved}) {
        double R[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                R[3 * i + j] =
                    cam->R[3 * i] * Rw[j] + cam->R[3 * i + 1] * Rw[3 + j] + cam->R[3 * i + 2] * Rw[6 + j];
        Set_Pose(*cam, R, cam->t);
    }
    PlaneSweep_Height_CUDA({ref_moved, tar_moved}, {ref_img, tar_img}, depth, score, kDmin, kDmax);
    ASSERT_EQ(depth.rows, kH / 4);
    ASSERT_EQ(depth.cols, kW / 4);
    ASSERT_EQ(depth.type(), CV_32FC1);
    const Errors e = Measure(depth, score);
    EXPECT_LT(e.median, 0.15) << "an unrefined depth would be 0.37 steps off, rounded intrinsics 1 step";
    EXPECT_LT(e.max, 0.6);
    EXPECT_GT(e.min_score, 0.8);
}

TEST_F(PlaneSweepTest, ATargetOfAnotherSizeIsResampledToTheReference) {
    // The target rendered at twice the size; its camera maps the same rays to the finer pixel grid.
    Camera big = tar;
    big.fx *= 2;
    big.fy *= 2;
    big.cx = (big.cx + 0.5) * 2 - 0.5;
    big.cy = (big.cy + 0.5) * 2 - 0.5;
    Update_Intrinsics(big);
    Update_Projection(big);
    const cv::Mat big_img = RenderPlane(big, 2 * kW, 2 * kH, plane_z);
    cv::Mat depth, score;
    CaptureStdout();
    PlaneSweep_Height_CUDA({ref, big}, {ref_img, big_img}, depth, score, kDmin, kDmax);
    EXPECT_EQ(GetCapturedStdout(), "Error: current version doesn't support images with different size.\n");
    ASSERT_EQ(depth.size(), cv::Size(kW / 4, kH / 4));
    const Errors e = Measure(depth, score);
    EXPECT_LT(e.median, 0.25);
    EXPECT_LT(e.max, 1.0);
    EXPECT_GT(e.min_score, 0.8);
}

TEST_F(PlaneSweepTest, InconsistentInputsLeaveTheMapsUnchanged) {
    const cv::Mat sentinel(2, 3, CV_32FC1, cv::Scalar(7.0f));
    const struct {
        std::vector<Camera> cams;
        std::vector<cv::Mat> imgs;
        float d_min, d_max;
        std::string expected;
    } cases[] = {
        {{ref, tar},
         {ref_img},
         kDmin,
         kDmax,
         "Error: cameraList.size() != imgList.size() in PlaneSweep_Height_CUDA()\n"},
        {{}, {}, kDmin, kDmax, "Error: cameraList.size() == 0 in PlaneSweep_Height_CUDA()\n"},
        {{ref, tar}, {ref_img, tar_img}, kDmax, kDmin, "Warning: empty depth range"},
        {{ref, tar}, {ref_img, tar_img}, kDmin, kDmin, "Warning: empty depth range"},
        {{ref, tar}, {ref_img, tar_img}, kDmin, INFINITY, "Warning: empty depth range"},
        {{ref, tar}, {ref_img, tar_img}, NAN, kDmax, "Warning: empty depth range"},
    };
    for (const auto& c : cases) {
        cv::Mat depth = sentinel.clone(), score = sentinel.clone();
        CaptureStdout();
        const Status st = PlaneSweep_Height_CUDA(c.cams, c.imgs, depth, score, c.d_min, c.d_max);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
        EXPECT_EQ(cv::norm(depth, sentinel, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(score, sentinel, cv::NORM_INF), 0.0);
        // Refused lists are a failure whose message is the printed line; an empty range is only a warning.
        const bool refused = c.expected.rfind("Error: ", 0) == 0;
        EXPECT_EQ(st.ok, !refused) << out;
        if (refused) {
            EXPECT_EQ(st.message + "\n", out);
        }
    }
}

// Two views of 2560 x 2560 pixels: at matching scale each sweep needs a cost volume of 400 x 320 x 320
// floats (164 MB), far more than the memory left to the process here, while the images fit.
TEST(DenseStereoFailure, ASweepWithoutMemoryFailsAndTheStageStopsWithIt) {
    const int side = 2560;
    const std::vector<Camera> cams = {Camera_At(2000, 2000, 1280, 1280, {0, 0, 0}),
                                      Camera_At(2000, 2000, 1280, 1280, {0.2, 0, 0})};
    cv::Mat img(side, side, CV_8UC1);
    cv::randu(img, 0, 256);
    const std::vector<cv::Mat> imgs = {img, img};
    const cv::Mat half = [&] {
        cv::Mat m;
        cv::resize(img, m, cv::Size(side / 2, side / 2), 0, 0, cv::INTER_AREA);
        return m;
    }();
    std::vector<Camera> half_cams = cams;
    for (Camera& c : half_cams) Scale_Camera(c, 0.5f);
    const cv::Mat sentinel(2, 3, CV_32FC1, cv::Scalar(7.0f));
    cv::Mat depth = sentinel.clone(), score = sentinel.clone();
    PointCameraRaysMap map;
    Status swept, stage;
    std::string swept_out, stage_out;
    // No thread can start under the limit: a small sweep starts the sweep's worker threads first, and the
    // image library works on the calling thread meanwhile.
    {
        cv::Mat d, sc;
        const cv::Mat corner = img(cv::Rect(0, 0, 64, 64)).clone();
        ASSERT_TRUE(PlaneSweep_Height_CUDA(cams, {corner, corner}, d, sc, 3.5f, 4.5f).ok);
    }
    const int image_threads = cv::getNumThreads();
    cv::setNumThreads(0);
    {
        kelvane_test::AddressSpaceLimit limit(96LL << 20);
        ASSERT_TRUE(limit.ok());
        CaptureStdout();
        swept = PlaneSweep_Height_CUDA(half_cams, {half, half}, depth, score, 3.5f, 4.5f);
        swept_out = GetCapturedStdout();
        CaptureStdout();
        stage = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
            cams, imgs, {{1}, {0}}, map, Box3{{-3, -3, 3.5}, {3, 3, 4.5}}, 0.5f);
        stage_out = GetCapturedStdout();
    }
    cv::setNumThreads(image_threads);
    const std::string line = "Error: plane sweep: not enough memory for a cost volume of ";
    ASSERT_FALSE(swept.ok) << swept_out;
    EXPECT_EQ(swept.message.rfind(line, 0), 0u) << swept.message;
    EXPECT_EQ(swept_out, swept.message + "\n");  // printed once, by the sweep
    EXPECT_EQ(cv::norm(depth, sentinel, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(score, sentinel, cv::NORM_INF), 0.0);

    ASSERT_FALSE(stage.ok) << stage_out;
    EXPECT_EQ(stage.message, swept.message);
    EXPECT_EQ(stage_out, "\rrunning dense mulit-view stereo on image 1/2" + stage.message + "\n");
    EXPECT_TRUE(map.cameras.empty());
    EXPECT_TRUE(map.points.empty());
}

// Inputs the stage refuses before any sweep: a failure whose message is the one printed line, and the map as
// it was.
TEST(DenseStereoFailure, RefusedInputsFailWithTheirLine) {
    const Camera cam = Camera_At(100, 100, 32, 24, {0, 0, -3});
    const cv::Mat img(48, 64, CV_8UC1, cv::Scalar(9)), tiny(20, 30, CV_8UC1, cv::Scalar(9));
    const struct {
        std::vector<cv::Mat> imgs;
        float scale;
        std::string line;
    } cases[] = {
        {{img},
         0.5f,
         "Error: cameraList.size() != imgList.size() in "
         "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()"},
        {{img, img},
         0.0f,
         "Error: image scale 0 is not positive in "
         "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()"},
        {{img, img},
         NAN,
         "Error: image scale nan is not positive in "
         "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()"},
        {{img, tiny},
         0.5f,
         "Error: image 1 of 30 x 20 pixels is too small for matching: at scale 0.5 it is 15 x 10 pixels, and "
         "the 13 x 13 windows with the depth-map border need at least 16 x 16"},
    };
    for (const auto& c : cases) {
        PointCameraRaysMap map;
        map.points.resize(3);
        CaptureStdout();
        const Status st = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
            {cam, cam}, c.imgs, {{1}, {0}}, map, Box3{{-1, -1, -1}, {1, 1, 1}}, c.scale);
        const std::string out = GetCapturedStdout();
        EXPECT_FALSE(st.ok) << c.line;
        EXPECT_EQ(st.message, c.line);
        EXPECT_EQ(out, c.line + "\n");
        EXPECT_EQ(map.points.size(), 3u);
        EXPECT_TRUE(map.cameras.empty());
    }
}

// ---------------------------------------------------------------------------------------------------------
// The whole stage on a small rendered scene: three views of the plane.

struct PlaneScene {
    std::vector<Camera> cams;
    std::vector<cv::Mat> imgs;
    std::vector<std::vector<int>> neighbors = {{1, 2}, {0, 2}, {0, 1}};
    double plane_z = 4.0;
};

PlaneScene MakePlaneScene() {
    PlaneScene s;
    for (double x : {-0.8, 0.0, 0.8}) {
        s.cams.push_back(Camera_At(201.3, 201.3, 95.4, 79.6, {x, 0.05 * x, 0}));
        s.imgs.push_back(RenderPlane(s.cams.back(), 192, 160, s.plane_z, 0.1));
    }
    return s;
}

TEST(DenseStereo, PointsOfARenderedPlaneLieOnItAndTheResultIsThreadCountIndependent) {
    const PlaneScene s = MakePlaneScene();
    auto run = [&](int threads, PointCameraRaysMap& map, DenseStereoMaps& maps) {
        omp_set_num_threads(threads);
        CaptureStdout();
        Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
            s.cams, s.imgs, s.neighbors, map, Box3{{-3, -3, 3.5}, {3, 3, 4.5}}, 0.5f, &maps);
        return GetCapturedStdout();
    };
    PointCameraRaysMap a, b;
    DenseStereoMaps ma, mb;
    const int saved = omp_get_max_threads();
    const std::string out = run(1, a, ma);
    run(4, b, mb);
    omp_set_num_threads(saved);
    EXPECT_EQ(out.rfind("\rrunning dense mulit-view stereo on image 1/3\rrunning dense mulit-view stereo on "
                        "image 2/3\rrunning dense mulit-view stereo on image 3/3",
                        0),
              0u)
        << out;

    ASSERT_EQ(a.cameras.size(), 3u);
    EXPECT_DOUBLE_EQ(a.cameras[1].fx, 0.5 * 201.3);
    EXPECT_DOUBLE_EQ(a.cameras[1].cx, 0.5 * 95.4);
    ASSERT_GT(a.points.size(), 300u);
    size_t multi = 0;
    std::vector<double> err;
    for (const PointRays& P : a.points) {
        err.push_back(std::fabs(P.position.z - s.plane_z));
        ASSERT_FALSE(P.proj2d.empty());
        EXPECT_GT(P.proj2d[0].score, 0.5f);
        multi += P.proj2d.size() > 1;
    }
    EXPECT_GT(multi, a.points.size() / 4) << "later views should confirm the points of earlier ones";
    std::sort(err.begin(), err.end());
    EXPECT_LT(err[err.size() / 2], 0.001 * s.plane_z);
    EXPECT_LT(err[err.size() * 9 / 10], 0.0025 * s.plane_z);
    EXPECT_LT(err.back(), 0.01 * s.plane_z);

    // Bit-identical whatever the thread count.
    ASSERT_EQ(a.points.size(), b.points.size());
    for (size_t k = 0; k < a.points.size(); ++k) {
        ASSERT_EQ(std::memcmp(&a.points[k].position.x, &b.points[k].position.x, 3 * sizeof(double)), 0) << k;
        ASSERT_EQ(a.points[k].proj2d.size(), b.points[k].proj2d.size()) << k;
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ma.depthList[i].size(), mb.depthList[i].size());
        EXPECT_EQ(std::memcmp(ma.depthList[i].data, mb.depthList[i].data, ma.depthList[i].total() * 4), 0);
        EXPECT_EQ(std::memcmp(ma.scoreList[i].data, mb.scoreList[i].data, ma.scoreList[i].total() * 4), 0);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Accuracy on a generated scene: the small preset of the scene generator (8 views of 320 x 240 around the
// unit sphere), compared with its true depth maps and with the analytic sphere.

namespace {

TEST(SyntheticSceneTest, DepthsAndPointsOfTheSmallSphereSceneAreAccurate) {
    std::string error;
    const std::string dir =
        kelvane_test::Shared_Scene("small", "--preset small", kelvane_test::ScenePaths::kAbsolute, &error)
            .string();
    ASSERT_FALSE(dir.empty()) << error;

    Scene scene;
    CaptureStdout();
    const Status loaded = Load_Scene(scene, dir + "/scene.txt");
    GetCapturedStdout();
    ASSERT_TRUE(loaded.ok) << loaded.message;
    PointCameraRaysMap map;
    DenseStereoMaps maps;
    CaptureStdout();
    Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
        scene.cameraList, scene.imgList, scene.image_neighbors, map, scene.BoundingBox, 0.5f, &maps);
    GetCapturedStdout();
    const int n = static_cast<int>(scene.imgList.size());
    ASSERT_EQ(static_cast<int>(map.cameras.size()), n);

    // Cells that the filter visited and kept with a score above 0.5, against the true depth at
    // full-resolution pixel (8 col, 8 row); a cell over the background (true depth 0) counts as wrong. Cells
    // that see the sphere at most 45 degrees away from its normal are counted apart: there the
    // fronto-parallel windows fit the surface, and nearly all must be right.
    long kept = 0, within = 0, facing = 0, facing_within = 0;
    for (int i = 0; i < n; ++i) {
        cv::Mat truth;
        const std::string stem = std::filesystem::path(scene.paths[i]).stem().string();
        ASSERT_TRUE(kelvane_test::Read_True_Depth(dir + "/depth/" + stem + ".depth", truth)) << stem;
        const cv::Mat& depth = maps.depthList[i];
        const cv::Mat& score = maps.scoreList[i];
        ASSERT_EQ(depth.size(), cv::Size(truth.cols / 8, truth.rows / 8));
        Camera full = scene.cameraList[i];
        Update_Intrinsics(full);
        Update_Projection(full);
        for (int row = 1; row < depth.rows - 1; ++row)
            for (int col = 1; col < depth.cols - 1; ++col) {
                if (!(score.at<float>(row, col) > 0.5f)) continue;
                const float t = truth.at<float>(8 * row, 8 * col);
                const bool ok = t > 0.0f && std::fabs(depth.at<float>(row, col) - t) <= 0.01f * t;
                ++kept;
                within += ok;
                if (!(t > 0.0f)) continue;
                const Vec3d ray = Pixel_Ray(full, 8 * col, 8 * row);
                const Vec3d X = BackProject_Pixel(full, 8 * col, 8 * row, t);
                if (-Dot(ray, X) / Norm(X) < std::sqrt(0.5)) continue;
                ++facing;
                facing_within += ok;
            }
    }
    ASSERT_GT(kept, 1000);
    // Silhouette cells (whose windows reach the sphere) and grazing views keep the first share well below 1
    // (about 0.75 on this scene); facing cells are about 0.98.
    EXPECT_GE(static_cast<double>(within) / kept, 0.65) << within << " of " << kept << " cells within 1 %";
    EXPECT_GE(static_cast<double>(facing_within) / facing, 0.95) << facing_within << " of " << facing;

    // Points: inside the box, median distance to the sphere at most 0.2 % of the box diagonal.
    ASSERT_GT(map.points.size(), 1000u);
    std::vector<double> dist;
    for (const PointRays& P : map.points) {
        EXPECT_TRUE(scene.BoundingBox.Contains(P.position));
        dist.push_back(std::fabs(std::sqrt(P.position.x * P.position.x + P.position.y * P.position.y +
                                           P.position.z * P.position.z) -
                                 1.0));
    }
    std::nth_element(dist.begin(), dist.begin() + dist.size() / 2, dist.end());
    const double diagonal = scene.BoundingBox.Diagonal();
    EXPECT_LE(dist[dist.size() / 2], 0.002 * diagonal) << map.points.size() << " points";
    printf(
        "cells within 1 %%: %ld of %ld (%.1f %%), facing the view: %ld of %ld (%.1f %%); points %zu, median "
        "distance %.5f (%.4f %% of the box diagonal)\n",
        within, kept, 100.0 * within / kept, facing_within, facing, 100.0 * facing_within / facing,
        map.points.size(), dist[dist.size() / 2], 100.0 * dist[dist.size() / 2] / diagonal);
}

}  // namespace
