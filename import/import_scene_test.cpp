#include "import/import_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "common/ply.h"
#include "common/test_cameras.h"
#include "common/trimesh.h"
#include "import/import_test_util.h"
#include "import/object_box.h"

namespace {

using import_test::Contains;
using import_test::List_Folder;
using import_test::Read_Text;
using import_test::TempDir;
using import_test::Write_Image;
using import_test::Write_Text;

// count points, each observed by the given cameras (in that order), appended to rec.
void Add_Points(SparseReconstruction& rec, const std::vector<int>& cameras, int count) {
    for (int k = 0; k < count; ++k) {
        const int point = static_cast<int>(rec.points.size());
        rec.points.push_back({0, 0, 0, 0});
        for (int c : cameras) {
            rec.measurement_camera.push_back(c);
            rec.measurement_point.push_back(point);
            rec.measurement_pos.push_back({0, 0});
        }
    }
}

using Lists = std::vector<std::vector<int>>;

TEST(ImageNeighbors, ThirtySharedPointsByDecreasingCountThenIndex) {
    SparseReconstruction threshold;
    Add_Points(threshold, {0, 1}, 30);
    Add_Points(threshold, {2, 0}, 29);
    EXPECT_EQ(Select_Image_Neighbors(threshold, 3), (Lists{{1}, {0}, {}}));

    // Images 1, 2, 3 share 40, 40 and 35 points with image 0.
    SparseReconstruction order;
    Add_Points(order, {0, 1, 2, 3}, 35);
    Add_Points(order, {0, 1, 2}, 5);
    EXPECT_EQ(Select_Image_Neighbors(order, 4), (Lists{{2, 1, 3}, {2, 0, 3}, {1, 0, 3}, {2, 1, 0}}));
}

TEST(ImageNeighbors, APointCountsOncePerCameraPairAndBadIndicesAreIgnored) {
    SparseReconstruction rec;
    // 20 points, each seen twice by both cameras and by cameras that do not exist: 20 shared, not 80.
    Add_Points(rec, {0, 0, 1, 7, 1, -1}, 20);
    EXPECT_EQ(Select_Image_Neighbors(rec, 2), (Lists{{}, {}}));
    Add_Points(rec, {1, 0}, 10);
    EXPECT_EQ(Select_Image_Neighbors(rec, 2), (Lists{{1}, {0}}));
}

using kelvane_test::Camera_At;

struct BoxResult {
    Status status;
    Box3 box{};
    std::string output;
};

// views: images per point (every point seen by 3 when empty).
BoxResult Box(const std::vector<std::array<double, 4>>& points, int type, std::vector<int> views = {}) {
    // 64 x 48 pixels: the inside test is 0 <= u < 64, 0 <= v < 48.
    const std::vector<Camera> cams{Camera_At(100, 100, 32, 24, {0, 0, -5})};
    if (views.empty()) views.assign(points.size(), 3);
    BoxResult r;
    testing::internal::CaptureStdout();
    r.status = Compute_Bounding_Box(points, views, cams, {{64.0, 48.0}}, type, r.box);
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(BoundingBox, TypeOneKeepsOnlyPointsInsideEveryImage) {
    const std::vector<std::array<double, 4>> points{
        {0, 0, 0, 0},    // (32, 24)
        {0.3, 0, 0, 0},  // u = 38
        {10, 0, 0, 0},   // u = 232: outside
        {0, 0, -10, 0},  // behind the camera: the projection sentinel
        {1.6, 0, 0, 0},  // u = 64: on the excluded border
    };
    const BoxResult all = Box(points, 0);
    ASSERT_TRUE(all.status);
    // x spans 0..10: a 10 % margin per side.
    EXPECT_EQ(all.box, (Box3{{-1, 0, -11}, {11, 0, 1}}));
    EXPECT_EQ(all.output, "Bounding box type 0: all 5 sparse points\n");
    for (int type : {4, -1}) EXPECT_EQ(Box(points, type).box, all.box) << type;

    const BoxResult inside = Box(points, 1);
    ASSERT_TRUE(inside.status);
    EXPECT_DOUBLE_EQ(inside.box.min.x, -0.03);
    EXPECT_DOUBLE_EQ(inside.box.max.x, 0.33);
    EXPECT_DOUBLE_EQ(inside.box.min.z, 0.0);
    EXPECT_DOUBLE_EQ(inside.box.max.z, 0.0);
}

TEST(BoundingBox, NoPointTakingPartIsAnError) {
    const BoxResult none = Box({{10, 0, 0, 0}, {0, 0, -10, 0}}, 1);
    EXPECT_FALSE(none.status);
    EXPECT_EQ(none.output, "Error: no sparse point is seen by every camera; use type 0\n");
    EXPECT_FALSE(Box({}, 0).status);
    const BoxResult two_views = Box({{10, 0, 0, 0}, {0, 0, -10, 0}}, 2, {2, 1});
    EXPECT_FALSE(two_views.status);
    EXPECT_EQ(two_views.output, "Error: no sparse point is seen by 3 images or more; use type 0\n");
}

// Every point sets the box, also beyond 2^31 (a fixed start value there would stay a corner of the box).
TEST(BoundingBox, PointsBeyondTwoToTheThirtyFirstSetTheBox) {
    const BoxResult r = Box({{3e9, -3e9, 1, 0}, {3e9 + 10, -3e9 + 10, 2, 0}}, 0);
    ASSERT_TRUE(r.status) << r.output;
    EXPECT_EQ(r.box, (Box3{{3e9 - 1, -3e9 - 1, 0.9}, {3e9 + 11, -3e9 + 11, 2.1}}));
}

// Type 2: points seen by fewer than 3 images are left out, and per axis the values below the 1st and above
// the 99th percentile (ranks rounded outwards) before the margin is added.
TEST(BoundingBox, TypeTwoTrimsToPercentilesOfPointsSeenThreeTimes) {
    std::vector<std::array<double, 4>> points;
    std::vector<int> views;
    for (int k = 0; k < 200; ++k) {  // x = 0 .. 199, y = 0, z = 0 .. 1990, seen by 3 or 4 images
        points.push_back({double(k), 0, 10.0 * k, 0});
        views.push_back(3 + k % 2);
    }
    points.push_back({5000, -7000, 0, 0});  // seen by 3: 1 of 201 values per axis, trimmed away
    views.push_back(3);
    for (int k = 0; k < 50; ++k) {  // seen by 2 images only: never part of the box
        points.push_back({-1000.0 - k, 800, 9000, 0});
        views.push_back(2);
    }
    const BoxResult r = Box(points, 2, views);
    ASSERT_TRUE(r.status) << r.output;
    EXPECT_EQ(r.output,
              "Bounding box type 2: the 201 of 251 sparse points seen by 3 images or more, 1st to 99th "
              "percentile per axis\n");
    // Ranks 2 and 198 of 201: x from 2 to 198, y from 0 to 0, z from 10 to 1970 (the far point's z = 0
    // counts too); then 10 % per side.
    EXPECT_DOUBLE_EQ(r.box.min.x, 2 - 19.6);
    EXPECT_DOUBLE_EQ(r.box.max.x, 198 + 19.6);
    EXPECT_DOUBLE_EQ(r.box.min.y, 0);
    EXPECT_DOUBLE_EQ(r.box.max.y, 0);
    EXPECT_DOUBLE_EQ(r.box.min.z, 10 - 196);
    EXPECT_DOUBLE_EQ(r.box.max.z, 1970 + 196);
    // A few points: the percentiles are the extremes.
    const BoxResult few = Box({{0, 0, 0, 0}, {10, 1, 2, 0}, {4, 0, 1, 0}}, 2);
    const Box3 want{{-1, -0.1, -0.2}, {11, 1.1, 2.2}};
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(few.box.min[a], want.min[a]) << a;
        EXPECT_DOUBLE_EQ(few.box.max[a], want.max[a]) << a;
    }
}

TEST(BoundingBox, PointViewsCountDifferentImagesAndSkipBadIndices) {
    SparseReconstruction rec;
    Add_Points(rec, {0, 1, 1, 2, 9, -1}, 1);  // images 0, 1, 2; 9 and -1 do not exist
    Add_Points(rec, {2, 0}, 1);
    rec.points.push_back({0, 0, 0, 0});  // not observed
    rec.measurement_camera.push_back(0);
    rec.measurement_point.push_back(7);  // no such point
    EXPECT_EQ(Count_Point_Views(rec, 3), (std::vector<int>{3, 2, 0}));
}

namespace {

// The generator's true mesh and its bounding box.
void Load_Truth(const std::string& path, TriMesh& truth, float lo[3], float hi[3]) {
    ASSERT_TRUE(Load_PLY(truth, path).ok) << path;
    for (int a = 0; a < 3; ++a) lo[a] = 1e30f, hi[a] = -1e30f;
    for (int k = 0; k < truth.num_v; ++k)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], truth.vertices[3 * k + a]);
            hi[a] = std::max(hi[a], truth.vertices[3 * k + a]);
        }
}

// A scene of the generator's, made with its options in dir/scene, and its true mesh and box.
void Generate_Scene(const TempDir& dir, const std::string& options, TriMesh& truth, float lo[3], float hi[3]) {
    const auto synth =
        import_test::Run_Program("Kelvane_synth", dir.path().string(), options + " --out " + (dir / "scene"));
    ASSERT_EQ(synth.status, 0) << synth.output;
    ASSERT_NO_FATAL_FAILURE(Load_Truth(dir / "scene/truth.ply", truth, lo, hi));
}

// The share of the true mesh's vertices inside a box.
template <typename Box>
double Share_Held(const TriMesh& truth, const Box& box) {
    int inside = 0;
    for (int k = 0; k < truth.num_v; ++k) {
        const float* v = &truth.vertices[3 * k];
        inside += box.Contains({v[0], v[1], v[2]});
    }
    return double(inside) / truth.num_v;
}

// A box's volume over that of the true mesh's box lo .. hi.
template <typename Box>
double Volume_Ratio(const Box& box, const float lo[3], const float hi[3]) {
    return double(box.max.x - box.min.x) * (box.max.y - box.min.y) * (box.max.z - box.min.z) /
           (double(hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]));
}

}  // namespace

// The generator's sparse points lie on the object (a box, whose every side the ring sees down to its
// bottom edges). Far background points, as real reconstructions have (most seen by two images, a few by
// more), stretch box type 0 far beyond the object; type 2 holds the object with a margin and leaves every
// far point out.
TEST(BoundingBox, TypeTwoHoldsTheGeneratedObjectAndLeavesOutFarBackground) {
    TempDir dir;
    TriMesh truth;
    float lo[3], hi[3];
    ASSERT_NO_FATAL_FAILURE(Generate_Scene(dir, "--preset small --object box", truth, lo, hi));

    Scene scene;
    testing::internal::CaptureStdout();
    const Status imported = Import_Sparse_Reconstruction(scene, dir / "scene/sparse.nvm", 2);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(imported) << out;
    EXPECT_TRUE(Contains(out, "\nBounding box type 2: the ")) << out;

    SparseReconstruction rec;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Read_Sparse_Reconstruction(dir / "scene/sparse.nvm", rec));
    testing::internal::GetCapturedStdout();
    const int cameras = static_cast<int>(rec.cameras.size());
    const size_t object_points = rec.points.size();
    ASSERT_GT(object_points, 1000u);
    // Far points 5 to 20 units away in every direction: 30 % of the object's count seen by two images,
    // 0.5 % by four.
    std::vector<std::array<double, 4>> far;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), distance(5.0f, 20.0f);
    const size_t two_view = object_points * 3 / 10, four_view = object_points / 200;
    for (size_t k = 0; k < two_view + four_view; ++k) {
        float d[3] = {unit(gen), unit(gen), unit(gen)};
        const float scale = distance(gen) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 1e-6f);
        far.push_back({d[0] * scale, d[1] * scale, d[2] * scale, 0});
        rec.points.push_back(far.back());
        const int point = static_cast<int>(rec.points.size()) - 1;
        for (int v = 0; v < (k < two_view ? 2 : 4); ++v) {
            rec.measurement_camera.push_back(static_cast<int>(k + v) % cameras);
            rec.measurement_point.push_back(point);
            rec.measurement_pos.push_back({0, 0});
        }
    }
    const std::vector<int> views = Count_Point_Views(rec, cameras);
    for (int type : {0, 2}) {
        SCOPED_TRACE(type);
        Box3 box{};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Compute_Bounding_Box(rec.points, views, scene.cameraList, {}, type, box));
        testing::internal::GetCapturedStdout();
        int far_inside = 0;
        for (const auto& p : far) far_inside += box.Contains({p[0], p[1], p[2]});
        if (type == 0) {
            EXPECT_GT(far_inside, 0);
            EXPECT_GT(box.max.x - box.min.x, 5 * (hi[0] - lo[0]));
            continue;
        }
        EXPECT_EQ(far_inside, 0);
        for (int a = 0; a < 3; ++a) {
            const float extent = hi[a] - lo[a];
            EXPECT_LE(box.min[a], lo[a] - 0.05f * extent) << "axis " << a;
            EXPECT_GE(box.max[a], hi[a] + 0.05f * extent) << "axis " << a;
            EXPECT_LT(box.max[a] - box.min[a], 1.3f * extent) << "axis " << a;
        }
    }
}

// An object textured only on the middle half of its height has sparse points there only. Type 2 cuts the
// plain ends off; type 3 holds the whole object, on the plain backdrop through its silhouettes (the smooth
// plain ends of a sphere give the stereo nothing to match), on the textured one through the plain regions
// joined to the evidence's outlines. On either backdrop its box is at most twice the object's own and leaves
// far background points out, and its coarse depths lie on the object.
TEST(BoundingBox, TypeThreeHoldsAnObjectWhoseSparsePointsCoverItsMiddleOnly) {
    const struct {
        const char* options;
        const char* rule;  // words of the printed type line
    } cases[] = {
        {"--views 16 --object box", "bounded by the silhouettes of "},
        {"--views 8 --object sphere", "bounded by the silhouettes of "},
        {"--views 16 --object box --backdrop textured", " around its plain parts bound 6 of its 6 faces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        TriMesh truth;
        float lo[3], hi[3];
        ASSERT_NO_FATAL_FAILURE(
            Generate_Scene(dir, std::string("--preset small --texture band ") + c.options, truth, lo, hi));
        auto held = [&](const auto& box) { return Share_Held(truth, box); };
        auto volume_ratio = [&](const auto& box) { return Volume_Ratio(box, lo, hi); };

        SparseReconstruction rec;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Read_Sparse_Reconstruction(dir / "scene/sparse.nvm", rec));
        testing::internal::GetCapturedStdout();
        ASSERT_GT(rec.points.size(), 300u);
        const float height = hi[2] - lo[2];
        for (const auto& p : rec.points) {
            ASSERT_GE(p[2], lo[2] + 0.25f * height - 1e-4f);
            ASSERT_LE(p[2], hi[2] - 0.25f * height + 1e-4f);
        }

        Scene scene;
        Box3 box2{}, box3{};
        for (int type : {2, 3}) {
            testing::internal::CaptureStdout();
            const Status imported = Import_Sparse_Reconstruction(scene, dir / "scene/sparse.nvm", type);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(imported) << out;
            EXPECT_TRUE(Contains(out, "\nBounding box type " + std::to_string(type) + ": the ")) << out;
            EXPECT_TRUE(Contains(out, " sparse points (")) << out;
            if (type == 3) {
                EXPECT_TRUE(Contains(out, c.rule)) << out;
            }
            (type == 2 ? box2 : box3) = scene.BoundingBox;
        }
        EXPECT_LT(held(box2), 0.7);
        EXPECT_GE(held(box3), 0.995);
        EXPECT_LE(volume_ratio(box3), 2.0);

        // The coarse depths lie on the object: plain windows of the neighbours, on the object or on a plain
        // backdrop, match nothing. Windows over the outline put the object's depth a few coarse pixels
        // beside it, within a tenth of its size.
        const std::vector<Vec3d> depths =
            Coarse_Depth_Points(scene.cameraList, scene.imgList, scene.image_neighbors, box2);
        ASSERT_GT(depths.size(), 100u);
        const float reach = 0.1f * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        size_t on_object = 0;
        for (const Vec3d& X : depths) {
            bool near = true;
            for (int a = 0; a < 3; ++a) near = near && X[a] >= lo[a] - reach && X[a] <= hi[a] + reach;
            on_object += near;
        }
        EXPECT_GE(double(on_object) / depths.size(), 0.99) << on_object << " of " << depths.size();

        // Far points 5 to 20 units away in every direction, seen by 2 or 4 images, stay out of the box.
        std::vector<std::array<double, 4>> far;
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f), distance(5.0f, 20.0f);
        const int cameras = static_cast<int>(rec.cameras.size());
        const size_t count = rec.points.size() / 3;
        for (size_t k = 0; k < count; ++k) {
            float d[3] = {unit(gen), unit(gen), unit(gen)};
            const float scale = distance(gen) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 1e-6f);
            far.push_back({d[0] * scale, d[1] * scale, d[2] * scale, 0});
            rec.points.push_back(far.back());
            const int point = static_cast<int>(rec.points.size()) - 1;
            for (int v = 0; v < (k % 20 == 0 ? 4 : 2); ++v) {
                rec.measurement_camera.push_back(static_cast<int>(k + v) % cameras);
                rec.measurement_point.push_back(point);
                rec.measurement_pos.push_back({0, 0});
            }
        }
        const std::vector<std::array<double, 2>> limits(scene.cameraList.size(), {320.0, 240.0});
        Box3 box{};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Compute_Object_Box(rec.points, Count_Point_Views(rec, cameras), scene.cameraList, limits,
                                       scene.imgList, scene.image_neighbors, box));
        testing::internal::GetCapturedStdout();
        for (const auto& p : far) EXPECT_FALSE(box.Contains({p[0], p[1], p[2]}));
        EXPECT_GE(held(box), 0.995);
    }
}

// A wall textured all over, on a textured backdrop: nothing plain joins its outlines, so type 3 keeps the
// grown box. A hull of the outlines would bound the wall's thin side loosely and run far behind it.
TEST(BoundingBox, TypeThreeKeepsTheGrownBoxOfAWallWithoutPlainParts) {
    TempDir dir;
    TriMesh truth;
    float lo[3], hi[3];
    ASSERT_NO_FATAL_FAILURE(
        Generate_Scene(dir, "--preset small --views 8 --object facade --backdrop textured", truth, lo, hi));
    Scene scene;
    testing::internal::CaptureStdout();
    const Status imported = Import_Sparse_Reconstruction(scene, dir / "scene/sparse.nvm", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(imported) << out;
    EXPECT_TRUE(Contains(out, " coarse depths)")) << out;
    EXPECT_GE(Share_Held(truth, scene.BoundingBox), 0.995);
    EXPECT_LE(Volume_Ratio(scene.BoundingBox, lo, hi), 2.0);
}

struct ImportResult {
    Status status;
    std::string output;
};

ImportResult Import(Scene& scene, const std::string& path, int type, const std::string& folder = "") {
    testing::internal::CaptureStdout();
    ImportResult r{Import_Sparse_Reconstruction(scene, path, type, folder), ""};
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

// Two cameras on 641 x 480 images, centres (0, 0, -5) and (0.5, 0, -5), f = 500; 30 points seen by both
// near (0, 0, 1), a point at u = 640.5 in the first image, one at u = 639 and one behind both cameras.
std::string Nvm_On_Wide_Images(const TempDir& dir, const std::string& focal = "500") {
    Write_Image(dir / "a.png", 641, 480);
    Write_Image(dir / "b.png", 641, 480);
    std::ostringstream nvm;
    nvm << "NVM_V3\n\n2\n"
        << dir / "a.png"
        << " " << focal << " 1 0 0 0 0 0 -5 0 0\n"
        << dir / "b.png"
        << " 500 1 0 0 0 0.5 0 -5 0 0\n"
        << "33\n";
    for (int k = 0; k < 30; ++k) nvm << 0.01 * k << " 0 1 0 0 0 2 0 0 0 0 1 0 0 0\n";
    nvm << "3.205 0 0 0 0 0 0\n3.19 0 0 0 0 0 0\n0 0 -10 0 0 0 0\n";
    Write_Text(dir / "model.nvm", nvm.str());
    return dir / "model.nvm";
}

TEST(ImportSparse, NvmCamerasTakeThePrincipalPointFromTheImageSize) {
    TempDir dir;
    const std::string nvm = Nvm_On_Wide_Images(dir);
    Scene scene;
    scene.paths = {"stale"};
    const ImportResult r = Import(scene, nvm, 1);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(r.output.rfind("loading from NVM file " + nvm + "\tTYPE_BoundingBox 1 ...\n", 0), 0u)
        << r.output;
    EXPECT_TRUE(Contains(r.output, "2 images have been loaded from the NVM file for processing\n"));
    EXPECT_EQ(scene.paths, (std::vector<std::string>{dir / "a.png", dir / "b.png"}));
    ASSERT_EQ(scene.cameraList.size(), 2u);
    ASSERT_EQ(scene.imgList.size(), 2u);
    EXPECT_EQ(scene.imgList[0].cols, 641);
    const Camera& b = scene.cameraList[1];
    EXPECT_EQ(b.fx, 500.0);
    EXPECT_EQ(b.fy, 500.0);
    EXPECT_EQ(b.cx, 320.0);  // 641 / 2 rounded down
    EXPECT_EQ(b.cy, 240.0);
    EXPECT_FLOAT_EQ(b.t[0], -0.5);
    EXPECT_FLOAT_EQ(b.t[2], 5.0);
    EXPECT_EQ(b.P[0], 500.0);  // K and P are ready for use
    EXPECT_EQ(scene.image_neighbors, (Lists{{1}, {0}}));
    // u = 640.5 lies in the 641-pixel image but not below 2 cx = 640; the point behind is left out too.
    EXPECT_FLOAT_EQ(scene.BoundingBox.min.x, -0.319f);
    EXPECT_FLOAT_EQ(scene.BoundingBox.max.x, 3.509f);
    EXPECT_FLOAT_EQ(scene.BoundingBox.min.z, -0.1f);
    EXPECT_FLOAT_EQ(scene.BoundingBox.max.z, 1.1f);
    EXPECT_TRUE(Contains(r.output, "Bounding Box: -0.319 3.509 0 0 -0.1 1.1\n")) << r.output;

    const ImportResult all = Import(scene, nvm, 0);
    ASSERT_TRUE(all.status);
    EXPECT_FLOAT_EQ(scene.BoundingBox.max.x, 3.205f + 0.3205f);
    EXPECT_FLOAT_EQ(scene.BoundingBox.min.z, -11.1f);
}

TEST(ImportSparse, FailuresStopTheImport) {
    TempDir dir;
    Scene scene;
    const ImportResult zero_focal = Import(scene, Nvm_On_Wide_Images(dir, "0"), 0);
    EXPECT_FALSE(zero_focal.status);
    EXPECT_TRUE(Contains(zero_focal.output, "camera 0 (" + (dir / "a.png") +
                                                ") has the focal length 0, which is not positive\n"));

    Nvm_On_Wide_Images(dir);
    import_test::fs::remove(dir / "b.png");
    const ImportResult missing = Import(scene, dir / "model.nvm", 0);
    EXPECT_FALSE(missing.status);
    EXPECT_TRUE(Contains(missing.output, "Error: fail to load " + (dir / "b.png") + "\n"));

    Write_Text(dir / "plain.txt", "2 1 0\n0 0 0 0 0 0 500 0 0\n0 0 0 0 0 0 500 0 0\n1 2 3\n");
    const ImportResult plain = Import(scene, dir / "plain.txt", 0);
    EXPECT_FALSE(plain.status);
    EXPECT_EQ(plain.status.message,
              "Error: " + (dir / "plain.txt") +
                  ": the plain format carries no image names; use NVM, Bundler or a COLMAP model");
    EXPECT_TRUE(Contains(plain.output, plain.status.message + "\n"));

    const ImportResult unreadable = Import(scene, dir / "absent.nvm", 0);
    EXPECT_TRUE(Contains(unreadable.output, "Error: " + (dir / "absent.nvm") + ": cannot open the file\n"));
}

// A COLMAP model whose principal point is far from the image centre: cx = 20 (after the shift) in a
// 64-pixel-wide image.
void Write_Colmap(const TempDir& dir, const std::string& name_b = "b.png") {
    Write_Text(dir / "model/sparse/cameras.txt", "1 PINHOLE 64 48 100 110 20.5 24.5\n");
    Write_Text(dir / "model/sparse/images.txt",
               "1 1 0 0 0 0 0 5 1 a.png\n1 2 1\n2 1 0 0 0 0.5 0 5 1 " + name_b + "\n3 4 1\n");
    // Point 1 at (0, 0, 0); point 2 at u = 50 in the first image, beyond 2 cx but inside the image.
    Write_Text(dir / "model/sparse/points3D.txt", "1 0 0 0 0 0 0 0 1 0 2 0\n2 1.5 0 0 0 0 0 0\n");
}

TEST(ImportSparse, ColmapIntrinsicsComeFromTheModelAndImagesFromTheFolder) {
    TempDir dir;
    Write_Colmap(dir);
    Write_Image(dir / "model/images/a.png", 64, 48);
    Write_Image(dir / "model/images/b.png", 64, 48);
    Scene scene;
    const ImportResult r = Import(scene, dir / "model/sparse/", 1);
    ASSERT_TRUE(r.status) << r.status.message << r.output;
    EXPECT_TRUE(Contains(r.output, "Using image folder: " + (dir / "model/images") + "\n"));
    EXPECT_EQ(scene.paths,
              (std::vector<std::string>{dir / "model/images/a.png", dir / "model/images/b.png"}));
    const Camera& a = scene.cameraList[0];
    EXPECT_EQ(a.fx, 100.0);
    EXPECT_EQ(a.fy, 110.0);
    EXPECT_EQ(a.cx, 20.0);
    EXPECT_EQ(a.cy, 24.0);
    EXPECT_EQ(scene.cameraList[1].t[0], 0.5);
    // The inside test uses the image size: the point at u = 50 is inside both images.
    EXPECT_FLOAT_EQ(scene.BoundingBox.max.x, 1.65f);

    // An image folder given explicitly; there the images have another size than the model's camera.
    Write_Image(dir / "other/a.png", 32, 24);
    const ImportResult other = Import(scene, dir / "model/sparse", 1, dir / "other");
    EXPECT_FALSE(other.status);
    EXPECT_TRUE(
        Contains(other.output, "Error: " + (dir / "other/a.png") +
                                   ": the image is 32 x 24 pixels but its camera in the model is 64 x 48"));
}

TEST(ImportSparse, ColmapImageNameWithWhiteSpaceIsRefused) {
    TempDir dir;
    Write_Colmap(dir, "my b.png");
    Write_Image(dir / "model/images/a.png", 64, 48);
    Write_Image(dir / "model/images/my b.png", 64, 48);
    Scene scene;
    const ImportResult r = Import(scene, dir / "model/sparse", 0);
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(
        Contains(r.status.message, "\"" + (dir / "model/images/my b.png") +
                                       "\": camera 1: an image path that is empty or holds white space"))
        << r.status.message;
}

}  // namespace
