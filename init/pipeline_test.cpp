// End to end: generated scenes go through Kelvane_import and Kelvane_init, and the meshes are checked on
// their properties (manifold, consistently oriented, open only along the convex hull, close to the true
// surface) and for determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/ply.h"
#include "common/test_mesh_topology.h"
#include "common/test_support.h"
#include "common/trimesh.h"
#include "common/vec3.h"

namespace {

using kelvane_test::Figure;
using kelvane_test::ProgramResult;
using kelvane_test::Read_File;
using kelvane_test::Run_Program;

Vec3d Vertex(const TriMesh& mesh, int k) {
    return {mesh.vertices[3 * k], mesh.vertices[3 * k + 1], mesh.vertices[3 * k + 2]};
}

// Whether the edge (a, b) lies on the convex hull of the mesh's vertices: seen along the edge, the other
// vertices fill at most a half-plane. Vertices within 0.01 of the edge's line are left out (their direction
// is lost in the six digits of the file).
bool On_Convex_Hull(const TriMesh& mesh, int a, int b) {
    const Vec3d pa = Vertex(mesh, a), d = Vertex(mesh, b) - pa;
    const Vec3d axis = (1.0 / Norm(d)) * d;
    const Vec3d helper = std::fabs(axis.x) < 0.9 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
    const Vec3d e1 = (1.0 / Norm(Cross(axis, helper))) * Cross(axis, helper), e2 = Cross(axis, e1);
    std::vector<double> angles;
    for (int k = 0; k < mesh.num_v; ++k) {
        const Vec3d w = Vertex(mesh, k) - pa;
        const double x = Dot(w, e1), y = Dot(w, e2);
        if (std::hypot(x, y) > 0.01) angles.push_back(std::atan2(y, x));
    }
    if (angles.size() < 2) return true;
    std::sort(angles.begin(), angles.end());
    double widest_gap = angles.front() + 2.0 * M_PI - angles.back();
    for (size_t i = 1; i < angles.size(); ++i) widest_gap = std::max(widest_gap, angles[i] - angles[i - 1]);
    return widest_gap >= M_PI - 1e-3;
}

struct MeshShape {
    int border_edges = 0;           // edges used by one facet
    int border_edges_off_hull = 0;  // ... that do not lie on the convex hull of the vertices
    int misoriented_edges = 0;      // directed edges used twice: neighbouring facets turn the same way
    int overshared_edges = 0;       // edges used by more than two facets
    int non_manifold_vertices = 0;  // vertices whose facets form more than one fan
    double signed_volume = 0.0;     // seen from the centroid of the vertices
    double border_height = 0.0;     // highest border vertex, as a share of the mesh's height (0: lowest)
};

MeshShape Check_Shape(const TriMesh& mesh) {
    MeshShape t;
    Vec3d centre{0, 0, 0};
    double z_low = INFINITY, z_high = -INFINITY, border_top = -INFINITY;
    for (int k = 0; k < mesh.num_v; ++k) {
        centre = centre + (1.0 / mesh.num_v) * Vertex(mesh, k);
        z_low = std::min(z_low, Vertex(mesh, k).z);
        z_high = std::max(z_high, Vertex(mesh, k).z);
    }
    std::map<std::pair<int, int>, int> directed;
    for (int f = 0; f < mesh.num_f; ++f) {
        const int* c = &mesh.facets[3 * f];
        for (int k = 0; k < 3; ++k) ++directed[{c[k], c[(k + 1) % 3]}];
        t.signed_volume += Dot(Vertex(mesh, c[0]) - centre,
                               Cross(Vertex(mesh, c[1]) - centre, Vertex(mesh, c[2]) - centre)) /
                           6.0;
    }
    for (const auto& [edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        const int back = reverse == directed.end() ? 0 : reverse->second;
        if (count > 1) ++t.misoriented_edges;
        if (count + back > 2 && edge.first < edge.second) ++t.overshared_edges;
        if (back == 0 && count == 1) {
            ++t.border_edges;
            if (!On_Convex_Hull(mesh, edge.first, edge.second)) ++t.border_edges_off_hull;
            border_top = std::max({border_top, Vertex(mesh, edge.first).z, Vertex(mesh, edge.second).z});
        }
    }
    if (t.border_edges > 0) t.border_height = (border_top - z_low) / (z_high - z_low);
    t.non_manifold_vertices = kelvane_test::Check_Topology(mesh).non_manifold_vertices;
    return t;
}

class PipelineTest : public kelvane_test::TempDirTest {
  protected:
    // Generates scene `name` with the generator's arguments, imports its NVM file into name.sfm and runs
    // Kelvane_init into name.ply; the result of the first program that fails, else Kelvane_init's.
    ProgramResult Reconstruct(const std::string& name, const std::string& synth_args) {
        ProgramResult r = Run_Program("Kelvane_synth", synth_args + " --out " + Path(name));
        if (r.status == 0)
            r = Run_Program("Kelvane_import", Path(name + "/sparse.nvm") + " " + Path(name + ".sfm"));
        if (r.status == 0) r = Run_Program("Kelvane_init", Path(name + ".sfm") + " " + Path(name + ".ply"));
        return r;
    }
};

// Closed objects of the default preset, imported from their sparse models. Seen all around (two rings of
// cameras, above and below), the mesh follows the whole truth. A single ring above the object never sees
// its underside: the cut leaves the space under the object inside up to the convex hull, and the mesh is
// open there, its border on the hull, instead of being closed by hull facets far from the truth.
TEST_F(PipelineTest, ObjectsGiveAccurateMeshesOpenOnlyAlongTheHull) {
    const struct {
        const char* object;
        const char* rig;
        const char* covered;  // completeness figure that must exceed `completeness`
        double completeness;
        bool open;  // the rig leaves a side unseen: the mesh has a border
    } cases[] = {
        {"sphere", "rings", "completeness", 0.95, false},
        {"blob", "rings", "completeness", 0.95, false},
        {"blob", "ring", "completeness_visible", 0.90, true},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.object) + "_" + c.rig;
        SCOPED_TRACE(name);
        ProgramResult r =
            Reconstruct(name, std::string("--preset default --object ") + c.object + " --rig " + c.rig);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Kelvane_init running time: "), std::string::npos);

        TriMesh mesh;
        ASSERT_TRUE(Load_PLY(mesh, Path(name + ".ply")).ok);
        ASSERT_GT(mesh.num_f, 1000);
        const MeshShape t = Check_Shape(mesh);
        EXPECT_EQ(t.border_edges_off_hull, 0) << t.border_edges << " border edges";
        if (c.open) {  // the hole is the unseen underside
            EXPECT_GT(t.border_edges, 0);
            EXPECT_LT(t.border_height, 0.33);
        }
        EXPECT_EQ(t.misoriented_edges, 0);
        EXPECT_EQ(t.overshared_edges, 0);
        EXPECT_EQ(t.non_manifold_vertices, 0);
        EXPECT_GT(t.signed_volume, 0.0);  // facets point from inside to outside

        r = Run_Program("Kelvane_eval", Path(name + ".ply") + " " + Path(name + "/truth.ply") + " --scene " +
                                            Path(name + ".sfm"));
        ASSERT_EQ(r.status, 0) << r.output;
        const double diagonal = Figure(r.output, "diagonal");
        EXPECT_LT(Figure(r.output, "accuracy_median"), 0.003 * diagonal) << r.output;
        EXPECT_LT(Figure(r.output, "accuracy_p90"), 0.01 * diagonal) << r.output;
        EXPECT_LT(Figure(r.output, "accuracy_visible_p90"), 0.01 * diagonal) << r.output;
        EXPECT_GT(Figure(r.output, c.covered), c.completeness) << r.output;
    }
}

// A sphere seen from one side only (cameras on an arc of 120 degrees): the cut leaves the unseen back and
// underside inside up to the convex hull. The mesh stays open there instead of wrapping the back in a
// slab of hull facets (which lay up to 12 % of the diagonal off the sphere and covered a fifth of the
// mesh); what lies beyond 2 % are a few facets on grazing-angle points at the edge of what was seen.
TEST_F(PipelineTest, ObjectSeenFromOneSideIsLeftOpenBehind) {
    ProgramResult r = Reconstruct("arc", "--preset default --object sphere --rig arc");
    ASSERT_EQ(r.status, 0) << r.output;
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("arc.ply")).ok);
    ASSERT_GT(mesh.num_f, 1000);
    const MeshShape t = Check_Shape(mesh);
    EXPECT_GT(t.border_edges, 0);
    EXPECT_EQ(t.border_edges_off_hull, 0);
    EXPECT_EQ(t.misoriented_edges, 0);
    EXPECT_EQ(t.overshared_edges, 0);
    EXPECT_EQ(t.non_manifold_vertices, 0);

    r = Run_Program("Kelvane_eval",
                    Path("arc.ply") + " " + Path("arc/truth.ply") + " --scene " + Path("arc.sfm"));
    ASSERT_EQ(r.status, 0) << r.output;
    const double diagonal = Figure(r.output, "diagonal");
    EXPECT_GT(Figure(r.output, "over_visible_fraction"), 0.98) << r.output;  // no mesh over the unseen back
    EXPECT_LT(Figure(r.output, "accuracy_visible_p90"), 0.0125 * diagonal) << r.output;
    EXPECT_GT(Figure(r.output, "completeness_visible"), 0.85) << r.output;

    // Distance of each facet from the unit sphere: the largest over its corners, edge midpoints and centroid.
    double far_area = 0.0, area = 0.0, farthest = 0.0;
    for (int f = 0; f < mesh.num_f; ++f) {
        const Vec3d a = Vertex(mesh, mesh.facets[3 * f]), b = Vertex(mesh, mesh.facets[3 * f + 1]),
                    c = Vertex(mesh, mesh.facets[3 * f + 2]);
        double d = 0.0;
        for (const Vec3d& p :
             {a, b, c, 0.5 * (a + b), 0.5 * (b + c), 0.5 * (c + a), (1.0 / 3.0) * (a + b + c)})
            d = std::max(d, std::fabs(Norm(p) - 1.0));
        const double facet_area = 0.5 * Norm(Cross(b - a, c - a));
        area += facet_area;
        if (d > 0.02 * diagonal) far_area += facet_area;
        farthest = std::max(farthest, d);
    }
    EXPECT_LT(farthest, 0.03 * diagonal);
    EXPECT_LT(far_area, 0.02 * area);
}

// Views of 96 x 72 pixels give a hundred or so points: every group of inside tetrahedra is under the floor
// of 5000. The largest is kept with a warning that names its size, and its surface is written.
TEST_F(PipelineTest, RunWhoseGroupsAreAllSmallKeepsTheLargest) {
    ProgramResult r = Run_Program("Kelvane_synth", "--preset small --size 96x72 --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_init", Path("s/scene.txt") + " " + Path("small.ply"));
    EXPECT_EQ(r.status, 0) << r.output;
    const size_t warning = r.output.find("Warning: every group of inside tetrahedra holds fewer than 5000");
    ASSERT_NE(warning, std::string::npos) << r.output;
    const std::string line = r.output.substr(warning, r.output.find('\n', warning) - warning);
    int kept = 0;
    ASSERT_EQ(
        std::sscanf(line.c_str(),
                    "Warning: every group of inside tetrahedra holds fewer than 5000; the largest, of %d",
                    &kept),
        1)
        << line;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 5000);
    EXPECT_EQ(r.output.find("Error:"), std::string::npos) << r.output;
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("small.ply")).ok);
    EXPECT_GT(mesh.num_f, 0);
}

TEST_F(PipelineTest, MeshIsTheSameForAnyThreadCount) {
    ProgramResult r =
        Run_Program("Kelvane_synth", "--preset default --object blob --views 12 --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    // Both thread counts are set: "all threads" against one would compare one with one on a one-CPU machine.
    r = Run_Program("Kelvane_init", Path("s/scene.txt") + " " + Path("four.ply"), "OMP_NUM_THREADS=4");
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_init", Path("s/scene.txt") + " " + Path("one.ply"), "OMP_NUM_THREADS=1");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string four = Read_File(Path("four.ply")), one = Read_File(Path("one.ply"));
    ASSERT_GT(four.size(), 1000u);
    EXPECT_TRUE(four == one) << "the meshes written with four threads and with one thread differ";
}

}  // namespace
