/*
 * Checks the ray weight, saturation and line-triangle helpers on hand-computed values, then the
 * whole labelling stage on small triangulations. A stage test fills the camera list, inserts
 * vertices that carry their observations, runs the labelling with stdout captured, and reads the
 * weights, node numbers and labels back from the cells. Cameras and vertices must both be in place
 * before the run, because the rays are traced from them. The expected progress text is part of
 * what is tested.
 */
#include "init/visibility.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "init/dtg_cgal.h"
#include "init/dtg_test_scenes.h"

namespace {

using kelvane_test::Look_At_Camera;
using kelvane_test::Point;

// Inserts the points as they are (no merging) and returns their vertices.
std::vector<DTGVertex> Insert_All(DTG& T, const std::vector<PointRays>& points) {
    std::vector<DTGVertex> vertices;
    for (const PointRays& p : points) {
        vertices.push_back(Triangulation_Of(T).insert(DTGPoint(p.position.x, p.position.y, p.position.z)));
        // The insertion takes only the position, so the observations are attached to the vertex
        // afterwards. The returned handles keep the input order, which lets a test address its
        // points by index.
        vertices.back()->info().point = p;
    }
    return vertices;
}

// Both weights are fixed at 1. GoogleTest allows one stdout capture at a time, so a caller must
// close its own before calling this.
std::string Label_Capturing(DTG& T, Status* status = nullptr) {
    testing::internal::CaptureStdout();
    const Status s = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
    if (status) *status = s;
    return testing::internal::GetCapturedStdout();
}

TEST(IntersectLineTriangle, HitsOnlyTheOpenTriangle) {
    const float X0[3] = {0, 0, 0}, X1[3] = {1, 0, 0}, X2[3] = {0, 1, 0};
    struct Case {
        const char* name;
        float P[3], D[3];
        bool hit;
        float t;
    };
    // D is not normalised and t counts in lengths of D: from z = -1 with D = (0, 0, 2) the plane
    // is reached at t = 0.5, and from z = 1 with D = (0, 0, 4) at t = -0.25. The "outside" line
    // meets the plane where x + y = 1.5, past the edge x + y = 1.
    const Case cases[] = {
        {"inside, in front", {0.25f, 0.25f, -1}, {0, 0, 2}, true, 0.5f},
        {"inside, behind", {0.25f, 0.25f, 1}, {0, 0, 4}, true, -0.25f},
        {"through an edge", {0.5f, 0, -1}, {0, 0, 1}, false, 0},
        {"through a vertex", {1, 0, -1}, {0, 0, 1}, false, 0},
        {"outside", {0.75f, 0.75f, -1}, {0, 0, 1}, false, 0},
        {"parallel to the plane", {0.25f, 0.25f, 0}, {1, 1, 0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float t = 12345.0f;
        EXPECT_EQ(Intersect_Line_Triangle(c.P, c.D, X0, X1, X2, t), c.hit);
        // t is defined only on a hit, so a miss leaves nothing to compare.
        if (c.hit) {
            EXPECT_FLOAT_EQ(t, c.t);
        }
    }
}

TEST(RayWeight, IsTheThousandfoldScoreTruncated) {
    // 511.9 becomes 511, which tells truncation from rounding.
    EXPECT_EQ(Ray_Weight(0.5119f), 511);
    EXPECT_EQ(Ray_Weight(0.8f), 800);
    EXPECT_EQ(Ray_Weight(1.0f), 1000);
    EXPECT_EQ(Ray_Weight(0.0f), 0);
    EXPECT_EQ(Ray_Weight(-0.3f), 0);
    EXPECT_EQ(Ray_Weight(NAN), 0);
    // The product is far beyond the int range, where a plain float-to-int conversion is undefined,
    // so the clamp has to come first.
    EXPECT_EQ(Ray_Weight(1e30f), INT_MAX);
}

TEST(WeightSums, SaturateAtTheIntMaximum) {
    EXPECT_EQ(Saturating_Add(2, 3), 5);
    // This sum lands exactly on the maximum; the next one is a single step past it.
    EXPECT_EQ(Saturating_Add(INT_MAX - 3, 3), INT_MAX);
    EXPECT_EQ(Saturating_Add(INT_MAX - 3, 4), INT_MAX);
    EXPECT_EQ(Saturating_Add(INT_MAX, INT_MAX), INT_MAX);
    // Arc capacity = facet weight * weight_edge + 500 * weight_qual * radius / mean.
    EXPECT_EQ(Facet_Arc_Capacity(0, 1.0f, 2.0f, 2.0f, 1.0f), 500);
    EXPECT_EQ(Facet_Arc_Capacity(1200, 1.0f, 2.0f, 2.0f, 1.0f), 1700);
    EXPECT_EQ(Facet_Arc_Capacity(1200, 0.5f, 3.0f, 1.0f, 2.0f), 600 + 3000);
    EXPECT_EQ(Facet_Arc_Capacity(INT_MAX, 1.0f, 1.0f, 1.0f, 1.0f), INT_MAX);
    // The ratio of 1e60 is infinite in single precision and must still end at the int maximum.
    EXPECT_EQ(Facet_Arc_Capacity(10, 1.0f, 1e30f, 1e-30f, 1.0f), INT_MAX);
    EXPECT_EQ(Facet_Arc_Capacity(10, 1.0f, 1.0f, 0.0f, 1.0f), 10);  // no facets: no size term
    EXPECT_EQ(Facet_Arc_Capacity(10, -1.0f, 1.0f, 1.0f, 0.0f), 0);  // never negative
}

TEST(ComputeVisibilityAndLabel, EmptyTriangulationGivesAnEmptyCut) {
    DTG T;
    Status status;
    EXPECT_EQ(Label_Capturing(T, &status),
              "computing visibility weights...\n done\n"
              "constructing graphs (weight_edge: 1 weight_qual: 1) ...done\n"
              "running max-flow...done (Flow = 0.000000)\n"
              "count_inside 0 count_outside 0\n");
    EXPECT_TRUE(status.ok);
}

// A tetrahedron with a vertex at its centroid, seen by a camera outside: both rays of the centre vertex
// leave the star through facet BCD into the unbounded outside, and pass facet ACD behind the vertex. Two
// rays of the same camera add up; rays of huge weight saturate the sums instead of wrapping.
TEST(ComputeVisibilityAndLabel, RayLeavingTheHullTiesTheInfiniteCellToTheSource) {
    struct Case {
        float scores[2];
        int weight;
    };
    // Scores 0.8 and 0.6 give 800 + 600 = 1400. A score of 3e6 gives 3e9, above the int maximum,
    // so each ray is already clamped before the two are added.
    for (const Case& k : {Case{{0.8f, 0.6f}, 1400}, Case{{3e6f, 3e6f}, INT_MAX}}) {
        SCOPED_TRACE(k.weight);
        DTG T;
        T.cameraList = {Look_At_Camera({3, 2.5, 2}, {0, 0, 0}, 300.0)};
        PointRays centre = Point(0.25, 0.25, 0.25, {0, 0});
        centre.proj2d[0].score = k.scores[0];
        centre.proj2d[1].score = k.scores[1];
        const std::vector<DTGVertex> v = Insert_All(
            T, {Point(0, 0, 0, {}), Point(1, 0, 0, {}), Point(0, 1, 0, {}), Point(0, 0, 1, {}), centre});
        const DTGTriangulation& dt = Triangulation_Of(T);
        // From (0.25, 0.25, 0.25) the direction to the camera is (2.75, 2.25, 1.75), which raises
        // x + y + z to 1, the plane of BCD. Going backwards, x falls to 0 first, and x = 0 is the
        // plane of ACD.
        DTGCell front, back;  // the star cells opposite facets BCD and ACD
        ASSERT_TRUE(dt.is_cell(v[4], v[1], v[2], v[3], front));
        ASSERT_TRUE(dt.is_cell(v[4], v[0], v[2], v[3], back));
        // Neighbour i lies across the facet opposite vertex i, so this is the cell on the far side
        // of BCD.
        const DTGCell beyond = front->neighbor(front->index(v[4]));
        ASSERT_TRUE(dt.is_infinite(beyond));

        const std::string out = Label_Capturing(T);
        EXPECT_TRUE(std::regex_match(
            out, std::regex("computing visibility weights...\n"
                            "\rray-tracing of vertice 0/5 done\n"
                            "constructing graphs \\(weight_edge: 1 weight_qual: 1\\) ...done\n"
                            "running max-flow...done \\(Flow = [0-9]+\\.[0-9]{6}\\)\n"
                            "count_inside [0-9]+ count_outside [0-9]+\n")))
            << out;
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
            const DTCellInfo& info = c->info();
            // The weight belongs to the facet as seen from the cell the ray leaves, not to its
            // twin in the neighbour. The index -1 matches no facet, so every other cell must hold
            // zeros.
            const int ray_facet = c == front ? c->index(v[4]) : -1;
            for (int i = 0; i < 4; ++i) EXPECT_EQ(info.facet_weight[i], i == ray_facet ? k.weight : 0);
            EXPECT_EQ(info.sink_weight, c == DTGCell(back) ? k.weight : 0);
            EXPECT_EQ(info.source_weight, c == beyond ? INT_MAX : 0);
            EXPECT_GE(info.node_id, 0);
        }
        EXPECT_FALSE(beyond->info().inside);
        EXPECT_TRUE(back->info().inside);
    }
}

// A jittered lattice with the camera centre deep inside: the walk crosses several cells and stops in the
// cell that holds the camera. A second observation names a camera that does not exist.
TEST(ComputeVisibilityAndLabel, WalkStopsInTheCellHoldingTheCamera) {
    DTG T;
    const Vec3d camera_centre{3.1, 2.9, 3.05};
    T.cameraList = {Look_At_Camera(camera_centre, {0, 0, 0}, 300.0)};
    kelvane_test::Uniform u(7);
    std::vector<PointRays> points;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k)
                points.push_back(Point(i + u(-0.1, 0.1), j + u(-0.1, 0.1), k + u(-0.1, 0.1), {}));
    // Index 31 is 1 * 25 + 1 * 5 + 1, hence i = j = k = 1.
    PointRays seen = points[31];  // near (1, 1, 1)
    // Only the observations are replaced; the jittered position stays. Camera 0 exists and 5 is
    // out of range. The score 0.7f times 1000 rounds to 700 in single precision, while a double
    // product would truncate to 699.
    seen.proj2d = Point(0, 0, 0, {0, 5}, 0.7f).proj2d;
    points[31] = seen;
    Insert_All(T, points);
    const DTGTriangulation& dt = Triangulation_Of(T);
    // Labelling writes cell data without changing the triangulation, so this handle stays valid
    // for the checks after the run.
    const DTGCell camera_cell = dt.locate(DTGPoint(camera_centre.x, camera_centre.y, camera_centre.z));
    ASSERT_FALSE(dt.is_infinite(camera_cell));

    const std::string out = Label_Capturing(T);
    EXPECT_NE(out.find("\rray-tracing of vertice 0/125"
                       "skip a ray from unloaded camera: cam_ray.frame_idx >= cameraList.size()\n done\n"),
              std::string::npos)
        << out;
    long long facet_sum = 0;
    int sources = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        for (int i = 0; i < 4; ++i) facet_sum += c->info().facet_weight[i];
        if (c->info().source_weight != 0) ++sources;
    }
    EXPECT_EQ(camera_cell->info().source_weight, INT_MAX);
    EXPECT_EQ(sources, 1);
    // The one valid ray adds 700 for each cell it leaves, so the sum is a multiple of 700.
    EXPECT_EQ(facet_sum % 700, 0);
    EXPECT_GE(facet_sum, 3 * 700);  // the first ring and at least two more cells before the camera's
    EXPECT_FALSE(camera_cell->info().inside);
}

TEST(ComputeVisibilityAndLabel, ResultDoesNotDependOnTheThreadCount) {
    std::vector<Camera> cameras;
    for (int k = 0; k < 10; ++k) {
        const double a = k * 2.0 * M_PI / 10.0;
        cameras.push_back(
            Look_At_Camera({3 * std::cos(a), 3 * std::sin(a), 0.5 * (k % 3 - 1)}, {0, 0, 0}, 300.0));
    }
    cameras.push_back(Look_At_Camera({0.1, 0.2, 0.05}, {1, 0, 0}, 300.0));  // inside the cloud
    const std::vector<PointRays> points = kelvane_test::Random_Cloud(3000, 11, 4, 3);
    const auto run = [&](int threads, DTG& T) {
        T.cameraList = cameras;
        testing::internal::CaptureStdout();
        Add_PointCameraRaysMap_To_DTG(T, points, 0.0f);
        testing::internal::GetCapturedStdout();
        omp_set_num_threads(threads);
        return Label_Capturing(T);
    };
    DTG one, many;
    // The OpenMP setting outlives the test, so it is restored for the tests that follow.
    const int saved = omp_get_max_threads();
    const std::string out_one = run(1, one);
    const std::string out_many = run(4, many);
    omp_set_num_threads(saved);
    EXPECT_EQ(out_one, out_many);
    const DTGTriangulation& a = Triangulation_Of(one);
    const DTGTriangulation& b = Triangulation_Of(many);
    // The loop below tests only the end of the first range, so the counts must agree before both
    // are walked in step. The pairing relies on the same points having been inserted in the same
    // way.
    ASSERT_EQ(a.number_of_cells(), b.number_of_cells());
    int inside = 0, outside = 0, weighted = 0;
    for (auto ca = a.all_cells_begin(), cb = b.all_cells_begin(); ca != a.all_cells_end(); ++ca, ++cb) {
        const DTCellInfo& x = ca->info();
        const DTCellInfo& y = cb->info();
        ASSERT_EQ(x.node_id, y.node_id);
        ASSERT_EQ(x.source_weight, y.source_weight);
        ASSERT_EQ(x.sink_weight, y.sink_weight);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(x.facet_weight[i], y.facet_weight[i]);
        ASSERT_EQ(x.inside, y.inside);
        ++(x.inside ? inside : outside);
        weighted += x.sink_weight > 0;
    }
    // These bounds keep the comparison from passing on two runs that labelled everything alike or
    // traced hardly any rays.
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
    EXPECT_GT(weighted, 100);
}

}  // namespace
