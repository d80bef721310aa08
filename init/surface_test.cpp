#include "init/surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/mesh_repair.h"
#include "common/test_mesh_topology.h"
#include "init/dtg_cgal.h"
#include "init/dtg_test_scenes.h"
#include "init/visibility.h"

namespace {

using kelvane_test::Point;

// A random cloud inserted as it is (no merging); every vertex gets a colour of its own.
void Fill_Random(DTG& T, int count, std::uint32_t seed) {
    int n = 0;
    for (PointRays p : kelvane_test::Random_Cloud(count, 1, 1, seed)) {
        p.r = n % 200;
        p.g = 7;
        p.b = 9;
        p.no_merge = n % 5 == 0;
        ++n;
        Triangulation_Of(T).insert(DTGPoint(p.position.x, p.position.y, p.position.z))->info().point = p;
    }
}

void Set_All(DTGTriangulation& dt, bool inside) {
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().inside = inside;
}

// Breadth-first group of `size` cells from `seed`, finite cells only unless `with_infinite`.
std::vector<DTGCell> Grow_Group(const DTGTriangulation& dt, DTGCell seed, std::size_t size,
                                bool with_infinite) {
    std::vector<DTGCell> group = {seed};
    for (std::size_t head = 0; head < group.size() && group.size() < size; ++head)
        for (int i = 0; i < 4 && group.size() < size; ++i) {
            const DTGCell n = group[head]->neighbor(i);
            if ((!with_infinite && dt.is_infinite(n)) ||
                std::find(group.begin(), group.end(), n) != group.end())
                continue;
            group.push_back(n);
        }
    return group;
}

TEST(LabelComponents, KeepsGroupsOf5000CellsAndMore) {
    DTG T;
    Fill_Random(T, 2500, 11);
    DTGTriangulation& dt = Triangulation_Of(T);
    ASSERT_GT(dt.number_of_finite_cells(), 6000u);
    DTGCell finite_seed = dt.finite_cells_begin();
    DTGCell infinite_seed = dt.infinite_vertex()->cell();
    struct Case {
        std::size_t size;
        bool open;
        std::string message;
    };
    // A group under the floor is dropped unless it is the largest of all and every group is under it.
    const std::string kept_4999 =
        "Warning: every group of inside tetrahedra holds fewer than 5000; the largest, of 4999 tetrahedra "
        "(group id 0), is kept\n";
    const Case cases[] = {
        {5000, false, "find a large CLOSED MESH with number of tetrahedrons of 5000: group id 0\n"},
        {4999, false, kept_4999},
        {5000, true, "find a large OPEN MESH with number of tetrahedrons of 5000: group id 0\n"},
        {4999, true, kept_4999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.open ? " open" : " closed"));
        Set_All(dt, false);
        for (auto cell = dt.all_cells_begin(); cell != dt.all_cells_end(); ++cell)
            cell->info().component_id = -1;
        const std::vector<DTGCell> group =
            Grow_Group(dt, c.open ? infinite_seed : finite_seed, c.size, c.open);
        ASSERT_EQ(group.size(), c.size);
        for (const DTGCell& cell : group) cell->info().inside = true;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Label_Components(T).ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Total number of connected components 1\n" + c.message);
        std::size_t inside = 0;
        for (auto cell = dt.all_cells_begin(); cell != dt.all_cells_end(); ++cell)
            inside += cell->info().inside;
        EXPECT_EQ(inside, c.size);
        for (const DTGCell& cell : group) EXPECT_EQ(cell->info().component_id, 0);
    }

    // Beside a group of 5000 cells, a separate group of 4999 is dropped as before.
    Set_All(dt, false);
    const std::vector<DTGCell> large = Grow_Group(dt, finite_seed, 5000, false);
    for (const DTGCell& cell : large) cell->info().inside = true;
    DTGCell lone = DTGCell();
    for (auto cell = dt.finite_cells_begin(); cell != dt.finite_cells_end(); ++cell) {
        bool apart = !cell->info().inside;
        for (int i = 0; i < 4 && apart; ++i) apart = !cell->neighbor(i)->info().inside;
        if (apart) {
            lone = cell;
            break;
        }
    }
    ASSERT_NE(lone, DTGCell());
    lone->info().inside = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Label_Components(T).ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Total number of connected components 2\n"
              "find a large CLOSED MESH with number of tetrahedrons of 5000: group id " +
                  std::to_string(large[0]->info().component_id) + "\n");
    EXPECT_FALSE(lone->info().inside);
    for (const DTGCell& cell : large) EXPECT_TRUE(cell->info().inside);

    // Two groups under the floor, of 3000 and 1000 cells: the larger is kept, and as it holds only 75 % of
    // the inside cells a second warning says the mesh may be part of the object.
    Set_All(dt, false);
    const std::vector<DTGCell> first = Grow_Group(dt, finite_seed, 3000, false);
    for (const DTGCell& cell : first) cell->info().inside = true;
    auto apart = [&](DTGCell cell) {
        if (dt.is_infinite(cell) || cell->info().inside) return false;
        for (int i = 0; i < 4; ++i)
            if (cell->neighbor(i)->info().inside) return false;
        return true;
    };
    std::vector<DTGCell> second;
    for (auto cell = dt.finite_cells_begin(); cell != dt.finite_cells_end() && second.empty(); ++cell)
        if (apart(cell)) second.push_back(cell);
    ASSERT_FALSE(second.empty());
    for (std::size_t head = 0; head < second.size() && second.size() < 1000; ++head)
        for (int i = 0; i < 4 && second.size() < 1000; ++i) {
            const DTGCell n = second[head]->neighbor(i);
            if (!apart(n) || std::find(second.begin(), second.end(), n) != second.end()) continue;
            second.push_back(n);
        }
    ASSERT_EQ(second.size(), 1000u);
    for (const DTGCell& cell : second) cell->info().inside = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Label_Components(T).ok);
    const std::string kept_line =
        "Warning: every group of inside tetrahedra holds fewer than 5000; the largest, "
        "of 3000 tetrahedra (group id " +
        std::to_string(first[0]->info().component_id) + "), is kept\n";
    const std::string share_line =
        "Warning: that group holds 3000 of the 4000 inside tetrahedra (75 %), so the mesh may show only part "
        "of the object; denser points may join it: try --quality high\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Total number of connected components 2\n" + kept_line + share_line);
    for (const DTGCell& cell : first) EXPECT_TRUE(cell->info().inside);
    for (const DTGCell& cell : second) EXPECT_FALSE(cell->info().inside);
}

TEST(LabelComponents, CountsSeparateGroupsAndNothingInAnEmptyTriangulation) {
    DTG empty;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Label_Components(empty).ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Total number of connected components 0\n");

    DTG T;
    Fill_Random(T, 300, 5);
    DTGTriangulation& dt = Triangulation_Of(T);
    Set_All(dt, false);
    // Two single cells far apart, and the unbounded outside all inside: three groups.
    DTGCell a = dt.locate(DTGPoint(-0.5, -0.5, -0.5)), b = dt.locate(DTGPoint(0.5, 0.5, 0.5));
    ASSERT_FALSE(a->has_neighbor(b));
    a->info().inside = b->info().inside = true;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        if (dt.is_infinite(c)) c->info().inside = true;
    testing::internal::CaptureStdout();
    ComponentSummary summary;
    Label_Components(T, &summary);
    const long long infinite = static_cast<long long>(dt.number_of_cells() - dt.number_of_finite_cells());
    // All three are under 5000 cells: the largest, the unbounded outside, is kept.
    const auto kept_line = [&] {
        return "Warning: every group of inside tetrahedra holds fewer than 5000; the largest, of " +
               std::to_string(infinite) + " tetrahedra (group id " +
               std::to_string(dt.infinite_vertex()->cell()->info().component_id) + "), is kept\n";
    };
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Total number of connected components 3\n" + kept_line());
    EXPECT_FALSE(a->info().inside);
    EXPECT_FALSE(b->info().inside);
    EXPECT_TRUE(dt.infinite_vertex()->cell()->info().inside);
    EXPECT_EQ(summary.groups, 3);
    EXPECT_EQ(summary.inside_cells, infinite + 2);
    EXPECT_EQ(summary.largest_group, infinite);

    // A second labelling of a and the outside alone: two groups, and no cell keeps a group of the first run.
    a->info().inside = true;
    testing::internal::CaptureStdout();
    Label_Components(T, &summary);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Total number of connected components 2\n" + kept_line());
    EXPECT_EQ(summary.groups, 2);
    EXPECT_EQ(summary.inside_cells, infinite + 1);
    EXPECT_EQ(b->info().component_id, -1);
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        EXPECT_EQ(c->info().component_id >= 0, c == a || dt.is_infinite(c));
}

TEST(ExtractSurface, AllOutsideGivesEveryVertexAndNoFacetWithTheHullMarked) {
    DTG T;
    Fill_Random(T, 200, 3);
    T.cameraList = {kelvane_test::Axis_Camera(100.0)};
    DTGTriangulation& dt = Triangulation_Of(T);
    Set_All(dt, false);
    TriMesh mesh;
    EXPECT_TRUE(Extract_Surface(T, mesh).ok);
    EXPECT_EQ(mesh.num_v, 200);
    EXPECT_EQ(mesh.num_f, 0);
    EXPECT_TRUE(mesh.facets.empty());
    ASSERT_EQ(mesh.vertices.size(), 600u);
    ASSERT_EQ(mesh.vertex_colors.size(), 600u);
    ASSERT_EQ(mesh.vertex_infos.size(), 200u);
    int k = 0, hull = 0;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v, ++k) {
        ASSERT_EQ(v->info().index, k);
        const PointRays& p = v->info().point;
        const VertexInfo& info = mesh.vertex_infos[k];
        EXPECT_EQ(mesh.vertices[3 * k], static_cast<float>(p.position.x));
        EXPECT_EQ(mesh.vertices[3 * k + 2], static_cast<float>(p.position.z));
        DTGCell c;
        int i, j;
        const bool on_hull = dt.is_edge(v, dt.infinite_vertex(), c, i, j);
        hull += on_hull;
        EXPECT_EQ(info.on_hull, on_hull);
        const std::vector<int> colour(mesh.vertex_colors.begin() + 3 * k,
                                      mesh.vertex_colors.begin() + 3 * k + 3);
        const std::vector<int> expected_colour =
            on_hull ? std::vector<int>{0, 255, 0} : std::vector<int>{p.r, p.g, p.b};
        EXPECT_EQ(colour, expected_colour);
        EXPECT_EQ(info.no_merge, p.no_merge);
        EXPECT_EQ(info.mergeable, !p.no_merge);
        EXPECT_EQ(info.point.proj2d.size(), p.proj2d.size());
    }
    EXPECT_GT(hull, 10);
    EXPECT_LT(hull, 150);
}

// The normal of every triangle (right-hand rule) points out of its inside cell, whichever side the cell lies
// on and whatever the facet index; the labels are random, infinite cells included.
TEST(ExtractSurface, TrianglesPointFromInsideToOutside) {
    DTG T;
    Fill_Random(T, 400, 9);
    DTGTriangulation& dt = Triangulation_Of(T);
    kelvane_test::Uniform u(21);
    std::size_t expected_facets = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().inside = u(0, 1) < 0.5;
    // Infinite cells take part with their own labels.
    const auto solid = [&](DTGCell c) { return c->info().inside; };
    for (auto f = dt.finite_facets_begin(); f != dt.finite_facets_end(); ++f)
        expected_facets += solid(f->first) != solid(f->first->neighbor(f->second));
    TriMesh mesh;
    Extract_Surface(T, mesh);
    ASSERT_EQ(static_cast<std::size_t>(mesh.num_f), expected_facets);
    ASSERT_GT(mesh.num_f, 100);
    std::map<std::vector<float>, DTGVertex> by_position;  // split copies share their original's position
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
        by_position[{static_cast<float>(v->point().x()), static_cast<float>(v->point().y()),
                     static_cast<float>(v->point().z())}] = v;
    for (int f = 0; f < mesh.num_f; ++f) {
        DTGVertex w[3];
        for (int j = 0; j < 3; ++j) {
            const int k = mesh.facets[3 * f + j];
            w[j] = by_position.at({mesh.vertices[3 * k], mesh.vertices[3 * k + 1], mesh.vertices[3 * k + 2]});
        }
        DTGCell c;
        int i0, i1, i2;
        ASSERT_TRUE(dt.is_facet(w[0], w[1], w[2], c, i0, i1, i2));
        const int opposite = 6 - i0 - i1 - i2;
        const DTGCell n = c->neighbor(opposite);
        ASSERT_NE(solid(c), solid(n));
        // Probe with a finite cell: its far vertex lies on the inside side when that cell is inside.
        const DTGCell probe = dt.is_infinite(c) ? n : c;
        const DTGVertex far = probe->vertex(probe == c ? opposite : n->index(c));
        const CGAL::Orientation o =
            CGAL::orientation(w[0]->point(), w[1]->point(), w[2]->point(), far->point());
        EXPECT_EQ(o, probe->info().inside ? CGAL::NEGATIVE : CGAL::POSITIVE) << "facet " << f;
    }
}

// Only two cells of one vertex's star are outside, and they share no vertex but that one: the outside
// around it is two pieces, so the vertex gets one copy and the triangles of the second piece use it.
TEST(ExtractSurface, VertexBetweenTwoOutsidePiecesIsSplit) {
    DTG T;
    Fill_Random(T, 300, 17);
    DTGTriangulation& dt = Triangulation_Of(T);
    const DTGVertex v = dt.nearest_vertex(DTGPoint(0, 0, 0));
    std::vector<DTGCell> star;
    dt.incident_cells(v, std::back_inserter(star));
    ASSERT_FALSE(std::any_of(star.begin(), star.end(), [&](DTGCell c) { return dt.is_infinite(c); }));
    // The first outside cell in the extraction's star order is v->cell(); find a partner for it.
    const DTGCell a = v->cell();
    DTGCell b;
    for (const DTGCell& c : star) {
        int shared = 0;
        for (int i = 0; i < 4; ++i) shared += a->has_vertex(c->vertex(i));
        if (shared == 1) b = c;
    }
    ASSERT_NE(b, DTGCell());
    Set_All(dt, true);
    a->info().inside = b->info().inside = false;

    TriMesh mesh;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Extract_Surface(T, mesh).ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The 8 facets of a and b; the infinite cells are inside too, so the hull adds none.
    ASSERT_EQ(mesh.num_v, 301);
    ASSERT_EQ(mesh.num_f, 8);
    ASSERT_EQ(mesh.vertices.size(), 3u * 301);
    ASSERT_EQ(mesh.vertex_colors.size(), 3u * 301);
    ASSERT_EQ(mesh.vertex_infos.size(), 301u);
    const int k = v->info().index;
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(mesh.vertices[900 + j], mesh.vertices[3 * k + j]);
        EXPECT_EQ(mesh.vertex_colors[900 + j], mesh.vertex_colors[3 * k + j]);
    }
    EXPECT_EQ(mesh.vertex_infos[300].point.position.x, v->point().x());
    // The facets of a that hold v keep it; those of b hold the copy instead.
    int with_original = 0, with_copy = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        bool has_original = false, has_copy = false, all_in_b = true;
        for (int j = 0; j < 3; ++j) {
            const int idx = mesh.facets[3 * f + j];
            has_original = has_original || idx == k;
            has_copy = has_copy || idx == 300;
            if (idx != 300) {
                bool in_b = false;
                for (int i = 0; i < 4; ++i) in_b = in_b || b->vertex(i)->info().index == idx;
                all_in_b = all_in_b && in_b;
            }
        }
        with_original += has_original;
        with_copy += has_copy;
        if (has_copy) {
            EXPECT_TRUE(all_in_b);
        }
    }
    EXPECT_EQ(with_original, 3);
    EXPECT_EQ(with_copy, 3);
}

// Signed volume of a closed triangle mesh (divergence theorem), counting each triangle's normal outwards.
double Signed_Volume(const TriMesh& mesh, const std::vector<int>& facets) {
    double volume = 0.0;
    for (int f : facets) {
        const float* a = &mesh.vertices[3 * mesh.facets[3 * f]];
        const float* b = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
        const float* c = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) /
                  6.0;
    }
    return volume;
}

// Runs the tetrahedralisation (into the empty T), the labelling and the surface extraction on map, then the
// two repair passes when repair is set, each expected to succeed; returns what they printed.
std::string Surface_From_Map(const PointCameraRaysMap& map, DTG& T, TriMesh& mesh, bool repair) {
    T.cameraList = map.cameras;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Add_PointCameraRaysMap_To_DTG(T, map.points, 4.0f).ok);
    EXPECT_EQ(DTG_Dimension(T), 3);
    EXPECT_TRUE(Compute_Visibility_And_Label(T, 1.0f, 1.0f).ok);
    EXPECT_TRUE(Label_Components(T).ok);
    EXPECT_TRUE(Extract_Surface(T, mesh).ok);
    if (repair) {
        EXPECT_TRUE(Separate_Degenerate_Vertices(mesh).ok);
        EXPECT_TRUE(Remove_Unreferenced_Vertices(mesh).ok);
    }
    return testing::internal::GetCapturedStdout();
}

// A ball seen from cameras around it (with a background shell behind them) gives, through the whole chain,
// one closed surface around the ball whose triangles all face away from its centre.
TEST(ExtractSurface, BallSeenFromAroundGivesAClosedOutwardSurface) {
    const PointCameraRaysMap map = kelvane_test::Ball_In_Shell_Scene(2500, 600, 1);
    DTG T;
    TriMesh mesh;
    const std::string out = Surface_From_Map(map, T, mesh, false);
    EXPECT_NE(out.find("find a large CLOSED MESH with number of tetrahedrons of "), std::string::npos) << out;

    ASSERT_GT(mesh.num_f, 1000);
    std::vector<int> facets;
    std::map<std::pair<int, int>, int> directed_edges;
    int facing_out = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        facets.push_back(f);
        double centroid[3] = {0, 0, 0};
        for (int j = 0; j < 3; ++j) {
            const int a = mesh.facets[3 * f + j], b = mesh.facets[3 * f + (j + 1) % 3];
            ++directed_edges[{a, b}];
            const float* p = &mesh.vertices[3 * a];
            ASSERT_LT(std::fabs(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 1.0), 0.01)
                << "facet " << f << " is not on the ball";
            for (int d = 0; d < 3; ++d) centroid[d] += p[d] / 3.0;
        }
        const float* a = &mesh.vertices[3 * mesh.facets[3 * f]];
        const float* b = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
        const float* c = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double normal[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                  e1[0] * e2[1] - e1[1] * e2[0]};
        facing_out += normal[0] * centroid[0] + normal[1] * centroid[1] + normal[2] * centroid[2] > 0.0;
    }
    // Closed and consistently oriented: every directed edge once, and its reverse once.
    for (const auto& [edge, count] : directed_edges) {
        ASSERT_EQ(count, 1);
        ASSERT_EQ(directed_edges.count({edge.second, edge.first}), 1u);
    }
    EXPECT_EQ(facing_out, mesh.num_f);  // the ball is star-shaped about its centre
    EXPECT_NEAR(Signed_Volume(mesh, facets), 4.0 / 3.0 * M_PI, 0.05 * 4.0 / 3.0 * M_PI);
}

// The vertex of T at each mesh vertex's position (split copies share their original's position).
std::vector<DTGVertex> T_Vertices_Of(const DTGTriangulation& dt, const TriMesh& mesh) {
    std::map<std::vector<float>, DTGVertex> by_position;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
        by_position[{static_cast<float>(v->point().x()), static_cast<float>(v->point().y()),
                     static_cast<float>(v->point().z())}] = v;
    std::vector<DTGVertex> result;
    for (int k = 0; k < mesh.num_v; ++k)
        result.push_back(
            by_position.at({mesh.vertices[3 * k], mesh.vertices[3 * k + 1], mesh.vertices[3 * k + 2]}));
    return result;
}

struct OpenSurface {
    int boundary_edges = 0;           // used by one facet
    int boundary_edges_off_hull = 0;  // ... whose ends are not an edge of T's convex hull
    int boundary_ends_unmarked = 0;   // ... with an end whose on_hull mark is not set
    int bad_edges = 0;                // used twice in one direction, or by more than two facets
};

// Edges of the mesh: an inner edge is used by two facets in opposite directions (consistent orientation);
// an edge used once borders a hole, which may only lie on the convex hull of T, where the inside group
// meets the unbounded space that no camera saw.
OpenSurface Check_Open_Surface(const DTGTriangulation& dt, const TriMesh& mesh) {
    const std::vector<DTGVertex> at = T_Vertices_Of(dt, mesh);
    std::map<std::pair<int, int>, int> directed;
    for (int f = 0; f < mesh.num_f; ++f)
        for (int j = 0; j < 3; ++j) ++directed[{mesh.facets[3 * f + j], mesh.facets[3 * f + (j + 1) % 3]}];
    OpenSurface r;
    for (const auto& [edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        const int back = reverse == directed.end() ? 0 : reverse->second;
        if (count != 1 || back > 1) ++r.bad_edges;
        if (back != 0) continue;
        ++r.boundary_edges;
        DTGCell c;
        int i, j, k;
        if (!dt.is_facet(at[edge.first], at[edge.second], dt.infinite_vertex(), c, i, j, k))
            ++r.boundary_edges_off_hull;
        if (!mesh.vertex_infos[edge.first].on_hull || !mesh.vertex_infos[edge.second].on_hull)
            ++r.boundary_ends_unmarked;
    }
    return r;
}

// With every cell inside, infinite ones included, there is no outside: the convex hull is no surface.
// Labelled by a plane through the cloud (infinite cells by their hull facet), the surface is a sheet across
// the cloud whose border runs along the hull.
TEST(ExtractSurface, InsideGroupReachingTheHullIsLeftOpenThere) {
    DTG T;
    Fill_Random(T, 400, 5);
    DTGTriangulation& dt = Triangulation_Of(T);
    Set_All(dt, true);
    TriMesh all_inside;
    ASSERT_TRUE(Extract_Surface(T, all_inside).ok);
    EXPECT_EQ(all_inside.num_f, 0);

    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        double z = 0.0;
        int finite = 0;
        for (int i = 0; i < 4; ++i)
            if (!dt.is_infinite(c->vertex(i))) z += c->vertex(i)->point().z(), ++finite;
        c->info().inside = z / finite < 0.1;
    }
    TriMesh mesh;
    ASSERT_TRUE(Extract_Surface(T, mesh).ok);
    ASSERT_GT(mesh.num_f, 100);
    const OpenSurface open = Check_Open_Surface(dt, mesh);
    EXPECT_GT(open.boundary_edges, 10);
    EXPECT_EQ(open.boundary_edges_off_hull, 0);
    EXPECT_EQ(open.boundary_ends_unmarked, 0);
    EXPECT_EQ(open.bad_edges, 0);
}

// The upper part of a unit ball (noisy surface points above z = -0.3) seen from a ring of cameras above it.
// The cut leaves the unseen space under it inside, up to the convex hull; the mesh follows the ball and
// stays open at the rim instead of closing it with a lid of hull facets.
TEST(ExtractSurface, CapSeenFromAboveGivesAnOpenSurfaceOnTheBall) {
    PointCameraRaysMap map;
    for (int k = 0; k < 8; ++k) {
        const double a = k * 2.0 * M_PI / 8.0;
        map.cameras.push_back(
            kelvane_test::Look_At_Camera({2.5 * std::cos(a), 2.5 * std::sin(a), 1.5}, {0, 0, 0}, 300.0));
    }
    kelvane_test::Uniform u(3);
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        const double z = 1.0 - (2.0 * i + 1.0) / n, r = std::sqrt(1.0 - z * z),
                     phi = i * M_PI * (3.0 - std::sqrt(5.0));
        if (z < -0.3) continue;
        const Vec3d normal{r * std::cos(phi), r * std::sin(phi), z};
        const Vec3d p = (1.0 + u(-0.01, 0.01)) * normal;
        std::vector<std::pair<double, int>> facing;
        for (int k = 0; k < 8; ++k) {
            const Vec3d c = Camera_Centre(map.cameras[k]);
            if (Dot(normal, c - p) > 0.2 * Norm(c - p)) facing.push_back({Norm(c - p), k});
        }
        std::sort(facing.begin(), facing.end());
        std::vector<int> cams;
        for (std::size_t j = 0; j < facing.size() && j < 4; ++j) cams.push_back(facing[j].second);
        if (!cams.empty()) map.points.push_back(Point(p.x, p.y, p.z, cams));
    }
    DTG T;
    TriMesh mesh;
    const std::string out = Surface_From_Map(map, T, mesh, true);
    EXPECT_NE(out.find("find a large OPEN MESH with number of tetrahedrons of "), std::string::npos) << out;
    ASSERT_GT(mesh.num_f, 500);
    double area = 0.0, area_facing_in = 0.0;
    int off_ball = 0;
    for (int f = 0; f < mesh.num_f; ++f) {
        const float* a = &mesh.vertices[3 * mesh.facets[3 * f]];
        const float* b = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
        const float* c = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
        const Vec3d centroid{(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0,
                             (a[2] + b[2] + c[2]) / 3.0};
        const Vec3d normal =
            Cross(Vec3d{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, Vec3d{c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        area += 0.5 * Norm(normal);
        if (Dot(normal, centroid) <= 0.0) area_facing_in += 0.5 * Norm(normal);
        off_ball += Norm(centroid) < 0.97;  // a lid across the rim cuts through the ball
    }
    EXPECT_EQ(off_ball, 0);
    EXPECT_LT(area_facing_in, 0.01 * area);  // facets point out of the ball (a few noisy slivers aside)
    // The cap from z = -0.3 up has the area 2 pi h with h = 1.3; a lid would add about 2.9.
    EXPECT_NEAR(area, 2.0 * M_PI * 1.3, 0.1 * 2.0 * M_PI * 1.3);
    const OpenSurface open = Check_Open_Surface(Triangulation_Of(T), mesh);
    EXPECT_GT(open.boundary_edges, 20);
    EXPECT_EQ(open.boundary_edges_off_hull, 0);
    EXPECT_EQ(open.boundary_ends_unmarked, 0);
    EXPECT_EQ(open.bad_edges, 0);
    EXPECT_EQ(kelvane_test::Check_Topology(mesh).non_manifold_vertices, 0);
}

}  // namespace
