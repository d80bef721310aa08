#include "init/dtg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/trimesh.h"
#include "init/dtg_cgal.h"
#include "init/dtg_test_scenes.h"
#include "init/surface.h"
#include "init/visibility.h"

namespace {

using kelvane_test::Axis_Camera;
using kelvane_test::Point;

std::vector<int> Cameras_Of(const PointRays& p) {
    std::vector<int> cams;
    for (const Proj2D& o : p.proj2d) cams.push_back(o.camera_idx);
    return cams;
}

DTGVertex Vertex_At(const DTG& T, double x, double y, double z) {
    const DTGTriangulation& dt = Triangulation_Of(T);
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
        if (v->point() == DTGPoint(x, y, z)) return v;
    return DTGVertex();
}

std::string Add_Capturing(DTG& T, const std::vector<PointRays>& points, float threshold,
                          LocationHint hint = LocationHint::kLastVertex) {
    testing::internal::CaptureStdout();
    Add_PointCameraRaysMap_To_DTG(T, points, threshold, hint);
    return testing::internal::GetCapturedStdout();
}

TEST(AddPointCameraRaysMapToDTG, EmptyListLeavesTheTriangulationEmpty) {
    DTG T;
    EXPECT_EQ(Add_Capturing(T, {}, 4.0f), "adding map... 0 points are added after merging\n");
    EXPECT_EQ(DTG_Dimension(T), -1);
    EXPECT_EQ(DTG_Number_Of_Vertices(T), 0u);
    EXPECT_EQ(DTG_Number_Of_Cells(T), 0u);
    EXPECT_FALSE(DTG_Is_Degenerate(T));
}

// Camera 0: f = 128 at the origin looking along +z, so at depth 8 an offset of 0.25 in x is exactly 4 pixels.
// Camera 1: ten times the focal length. Camera 2: f = 48, 3 pixels for 0.5 and 6 pixels for 1.0 at depth 8.
std::vector<Camera> Merge_Cameras() {
    return {Axis_Camera(128.0), Axis_Camera(1280.0), Axis_Camera(48.0)};
}

// Four points far from the test pair, seen by camera 0 far apart, so that the test pair is in a
// triangulation of dimension 3 and its nearest vertex is the pair's first point.
std::vector<PointRays> Anchors() {
    return {Point(-50, -50, 40, {0}), Point(50, -50, 60, {0}), Point(0, 50, 50, {0}), Point(0, 0, 100, {0})};
}

struct MergeCase {
    const char* name;
    PointRays vertex;
    PointRays point;
    float threshold;
    bool merged;
    std::string skip_lines;
};

TEST(AddPointCameraRaysMapToDTG, MergesOnlyPointsCloserThanTheThresholdInEveryVertexCamera) {
    PointRays no_merge_twin = Point(0, 0, 8, {1});
    no_merge_twin.no_merge = true;
    PointRays no_merge_near = Point(0.01, 0, 8, {0});
    no_merge_near.no_merge = true;
    const std::vector<MergeCase> cases = {
        {"exactly 4 pixels apart", Point(0, 0, 8, {0}), Point(0.25, 0, 8, {0}), 4.0f, false, ""},
        {"3.999 pixels apart", Point(0, 0, 8, {0}), Point(0.2499375, 0, 8, {0}), 4.0f, true, ""},
        {"the point's own cameras play no part", Point(0, 0, 8, {0}), Point(0.2499375, 0, 8, {1}), 4.0f, true,
         ""},
        {"one separating camera is enough", Point(0, 0, 8, {0, 1}), Point(0.2499375, 0, 8, {0}), 4.0f, false,
         ""},
        {"behind the camera both project to the sentinel", Point(0, 0, -8, {0}), Point(5, 0, -8, {0}), 4.0f,
         true, ""},
        {"unknown cameras are skipped", Point(0, 0, 8, {-1, 7}), Point(0.5, 0, 8, {0}), 4.0f, true,
         "skip a ray from unloaded camera: proj2d.camera_idx -1\n"
         "skip a ray from unloaded camera: proj2d.camera_idx 7\n"},
        {"a vertex without observations takes any near point", Point(0, 0, 8, {}), Point(1, 1, 9, {0}), 4.0f,
         true, ""},
        {"an identical point", Point(0, 0, 8, {0}), Point(0, 0, 8, {1, 2}), 4.0f, true, ""},
        {"an identical point flagged no_merge", Point(0, 0, 8, {0}), no_merge_twin, 4.0f, true, ""},
        {"an identical point under a zero threshold", Point(0, 0, 8, {0}), Point(0, 0, 8, {2}), 0.0f, true,
         ""},
        {"a near point flagged no_merge", Point(0, 0, 8, {0}), no_merge_near, 4.0f, false, ""},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        DTG T;
        T.cameraList = Merge_Cameras();
        std::vector<PointRays> points = Anchors();
        points.push_back(c.vertex);
        points.push_back(c.point);
        const std::size_t added = c.merged ? 5 : 6;
        EXPECT_EQ(
            Add_Capturing(T, points, c.threshold),
            "adding map... " + c.skip_lines + std::to_string(added) + " points are added after merging\n");
        ASSERT_EQ(DTG_Dimension(T), 3);
        ASSERT_EQ(DTG_Number_Of_Vertices(T), added);
        const DTGVertex v = Vertex_At(T, c.vertex.position.x, c.vertex.position.y, c.vertex.position.z);
        ASSERT_NE(v, DTGVertex());
        std::vector<int> expected = Cameras_Of(c.vertex);
        if (c.merged)
            for (int k : Cameras_Of(c.point)) expected.push_back(k);
        EXPECT_EQ(Cameras_Of(v->info().point), expected);
        if (!c.merged) {
            const DTGVertex w = Vertex_At(T, c.point.position.x, c.point.position.y, c.point.position.z);
            ASSERT_NE(w, DTGVertex());
            EXPECT_EQ(Cameras_Of(w->info().point), Cameras_Of(c.point));
            EXPECT_EQ(w->info().point.no_merge, c.point.no_merge);
        }
    }
}

TEST(AddPointCameraRaysMapToDTG, FirstPointIsInsertedWithItsRecord) {
    DTG T;
    PointRays p = Point(1.5, -2, 3, {4, 5});
    p.r = 10;
    p.g = 20;
    p.b = 30;
    EXPECT_EQ(Add_Capturing(T, {p}, 4.0f), "adding map... 1 points are added after merging\n");
    const DTGVertex v = Vertex_At(T, 1.5, -2, 3);
    ASSERT_NE(v, DTGVertex());
    const PointRays& q = v->info().point;
    EXPECT_EQ(q.position.x, 1.5);
    EXPECT_EQ(q.position.y, -2.0);
    EXPECT_EQ(q.position.z, 3.0);
    EXPECT_EQ(q.r, 10);
    EXPECT_EQ(q.g, 20);
    EXPECT_EQ(q.b, 30);
    EXPECT_EQ(Cameras_Of(q), (std::vector<int>{4, 5}));
}

TEST(AddPointCameraRaysMapToDTG, NonFinitePointsAreSkipped) {
    DTG T;
    const std::vector<PointRays> points = {Point(NAN, 0, 8, {0}), Point(0, INFINITY, 8, {0}),
                                           Point(0, 0, 8, {0})};
    EXPECT_EQ(Add_Capturing(T, points, 4.0f),
              "adding map... Warning: skip a point with a non-finite coordinate\n"
              "Warning: skip a point with a non-finite coordinate\n"
              "1 points are added after merging\n");
    EXPECT_EQ(DTG_Number_Of_Vertices(T), 1u);
}

// A point halfway between two vertices 1 apart: the vertex seen by camera 2 (3 pixels) would take it, the
// one seen by camera 0 (8 pixels) would not; both cameras keep the two vertices apart. The lexicographically
// smaller vertex decides, whichever of the two came first.
TEST(AddPointCameraRaysMapToDTG, EquallyNearVerticesAreSettledByTheSmallerPoint) {
    struct Order {
        const char* name;
        bool smaller_merges;
        bool smaller_first;
    };
    for (const Order& o :
         {Order{"smaller merges, first", true, true}, Order{"smaller merges, second", true, false},
          Order{"smaller separates, first", false, true}, Order{"smaller separates, second", false, false}}) {
        SCOPED_TRACE(o.name);
        DTG T;
        T.cameraList = Merge_Cameras();
        const PointRays small = Point(0, 0, 8, {o.smaller_merges ? 2 : 0});
        const PointRays large = Point(1, 0, 8, {o.smaller_merges ? 0 : 2});
        std::vector<PointRays> points = Anchors();
        points.push_back(o.smaller_first ? small : large);
        points.push_back(o.smaller_first ? large : small);
        points.push_back(Point(0.5, 0, 8, {1}));
        Add_Capturing(T, points, 4.0f);
        EXPECT_EQ(DTG_Number_Of_Vertices(T), o.smaller_merges ? 6u : 7u);
        EXPECT_EQ(Cameras_Of(Vertex_At(T, 0, 0, 8)->info().point).size(), o.smaller_merges ? 2u : 1u);
        EXPECT_EQ(Cameras_Of(Vertex_At(T, 1, 0, 8)->info().point).size(), 1u);
    }
}

// Everything the later stages read, in storage order: the vertices with their observations, and the cells
// with their vertices and neighbours as positions in that order (-1 for the infinite vertex).
std::vector<std::vector<double>> Structure(const DTG& T) {
    const DTGTriangulation& dt = Triangulation_Of(T);
    std::map<DTGVertex, int> vertex_number;
    std::map<DTGCell, int> cell_number;
    std::vector<std::vector<double>> out;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        vertex_number[v] = static_cast<int>(vertex_number.size());
        std::vector<double> row = {v->point().x(), v->point().y(), v->point().z()};
        for (int k : Cameras_Of(v->info().point)) row.push_back(k);
        out.push_back(row);
    }
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        cell_number[c] = static_cast<int>(cell_number.size());
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        std::vector<double> row;
        for (int i = 0; i < 4; ++i)
            row.push_back(dt.is_infinite(c->vertex(i)) ? -1 : vertex_number[c->vertex(i)]);
        for (int i = 0; i < 4; ++i) row.push_back(cell_number[c->neighbor(i)]);
        out.push_back(row);
    }
    return out;
}

// A lattice (every cell of it cospherical) followed by points on its cell centres, facet centres, edge
// midpoints and vertices, and points outside it in the planes of its sides: equal distances to several
// vertices and locations on facets, edges and outside the hull everywhere. The three cameras look from three
// sides with very different focal lengths, so the merge decision depends on which vertex is taken.
std::vector<PointRays> Tie_Rich_Points() {
    std::vector<PointRays> points;
    const int n = 4;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n; ++k) points.push_back(Point(i, j, k, {(i + j + k) % 3}));
    // Probes at half-integer offsets (edge midpoints, facet and cell centres) and on the lattice points,
    // visited in a scrambled order so that consecutive probes approach from all sides.
    std::vector<PointRays> probes;
    for (int i = 0; i <= 2 * n; ++i)
        for (int j = 0; j <= 2 * n; ++j)
            for (int k = 0; k <= 2 * n; ++k)
                probes.push_back(Point(0.5 * i, 0.5 * j, 0.5 * k, {(i + 2 * j + k) % 3}));
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            probes.push_back(Point(i + 0.5, j, n + 1.5, {(i + j) % 3}));
            probes.push_back(Point(-1.0, i, j + 0.5, {(i + 2 * j) % 3}));
        }
    for (std::size_t i = 0; i < probes.size(); ++i) points.push_back(probes[(i * 389) % probes.size()]);
    return points;
}

std::vector<Camera> Tie_Cameras() {
    using kelvane_test::Look_At_Camera;
    return {Look_At_Camera({12, 9, 7}, {2, 2, 2}, 60.0), Look_At_Camera({-6, 10, -3}, {2, 2, 2}, 150.0),
            Look_At_Camera({9, -7, 11}, {2, 2, 2}, 400.0)};
}

TEST(AddPointCameraRaysMapToDTG, LocationHintChangesNeitherTheTriangulationNorTheMerges) {
    const std::vector<PointRays> points = Tie_Rich_Points();
    DTG with_hint, without_hint;
    with_hint.cameraList = without_hint.cameraList = Tie_Cameras();
    const std::string out_hint = Add_Capturing(with_hint, points, 4.0f, LocationHint::kLastVertex);
    const std::string out_none = Add_Capturing(without_hint, points, 4.0f, LocationHint::kNone);
    EXPECT_EQ(out_hint, out_none);
    // The fixture must both merge and insert some of the probe points to mean anything.
    ASSERT_GT(DTG_Number_Of_Vertices(with_hint), 125u);
    ASSERT_LT(DTG_Number_Of_Vertices(with_hint), points.size() - 60);
    EXPECT_TRUE(Triangulation_Of(with_hint).is_valid());
    EXPECT_TRUE(Structure(with_hint) == Structure(without_hint));
}

// A second call into the same triangulation starts without a last vertex and meets the visit marks the first
// call left in the cells and vertices; neither may change what one call with the whole list builds.
TEST(AddPointCameraRaysMapToDTG, MapAddedInTwoCallsGivesWhatOneCallGives) {
    const std::vector<PointRays> points = Tie_Rich_Points();
    const std::size_t half = points.size() / 2;
    const std::vector<PointRays> first(points.begin(), points.begin() + half);
    const std::vector<PointRays> second(points.begin() + half, points.end());
    for (const LocationHint hint : {LocationHint::kLastVertex, LocationHint::kNone}) {
        DTG whole, parts;
        whole.cameraList = parts.cameraList = Tie_Cameras();
        Add_Capturing(whole, points, 4.0f, hint);
        Add_Capturing(parts, first, 4.0f, hint);
        ASSERT_EQ(DTG_Dimension(parts), 3);
        Add_Capturing(parts, second, 4.0f, hint);
        EXPECT_TRUE(Triangulation_Of(parts).is_valid());
        EXPECT_TRUE(Structure(parts) == Structure(whole))
            << (hint == LocationHint::kNone ? "no hint" : "hint");
    }
}

TEST(Tetrahedralisation, FewOrCoplanarPointsAreFlaggedAndRefusedByTheLaterStages) {
    struct Case {
        const char* name;
        std::vector<PointRays> points;
        int dimension;
    };
    std::vector<PointRays> grid;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) grid.push_back(Point(i, j, 8, {0}));
    const std::vector<Case> cases = {
        {"one point", {Point(0, 0, 8, {0})}, 0},
        {"two points", {Point(0, 0, 8, {0}), Point(1, 0, 8, {0})}, 1},
        {"three points", {Point(0, 0, 8, {0}), Point(1, 0, 8, {0}), Point(0, 1, 9, {0})}, 2},
        {"a plane grid", grid, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DTG T;
        T.cameraList = {Axis_Camera(128.0)};
        Add_Capturing(T, c.points, 4.0f);
        EXPECT_EQ(DTG_Dimension(T), c.dimension);
        EXPECT_TRUE(DTG_Is_Degenerate(T));
        EXPECT_EQ(DTG_Number_Of_Vertices(T), c.points.size());
        EXPECT_EQ(DTG_Number_Of_Cells(T), 0u);
        EXPECT_EQ(DTG_Number_Of_Finite_Cells(T), 0u);
        testing::internal::CaptureStdout();
        const Status labelled = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
        const Status grouped = Label_Components(T);
        TriMesh mesh;
        const Status extracted = Extract_Surface(T, mesh);
        const std::string out = testing::internal::GetCapturedStdout();
        // Each refusal's message is the "Error: " line it printed.
        for (const Status* st : {&labelled, &grouped, &extracted}) {
            EXPECT_FALSE(st->ok);
            EXPECT_EQ(st->message.rfind("Error: ", 0), 0u) << st->message;
            EXPECT_NE(out.find(st->message + "\n"), std::string::npos) << out;
        }
        EXPECT_EQ(mesh.num_v, 0);
        EXPECT_TRUE(mesh.vertices.empty());
    }
    DTG T;
    T.cameraList = {Axis_Camera(128.0)};
    Add_Capturing(T, {Point(0, 0, 8, {0}), Point(1, 0, 8, {0}), Point(0, 1, 8, {0}), Point(0.5, 0.5, 9, {0})},
                  4.0f);
    EXPECT_FALSE(DTG_Is_Degenerate(T));
    EXPECT_EQ(DTG_Number_Of_Cells(T), 5u);
    EXPECT_EQ(DTG_Number_Of_Finite_Cells(T), 1u);
}

}  // namespace
