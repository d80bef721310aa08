// End to end: a generated scene goes through Kelvane_import and Kelvane_init, and the mesh is checked on
// its properties (closed, manifold, oriented outwards, close to the true surface) and for determinism.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ply.h"
#include "common/test_mesh_topology.h"
#include "common/test_support.h"
#include "common/trimesh.h"

namespace {

using kelvane_test::Check_Topology;
using kelvane_test::Figure;
using kelvane_test::ProgramResult;
using kelvane_test::Read_File;
using kelvane_test::Run_Program;
using kelvane_test::Topology;

class PipelineTest : public kelvane_test::TempDirTest {};

// Closed objects of the default preset, imported from their sparse models. Seen all around (two rings of
// cameras, above and below), the mesh follows the whole truth. A single ring above the object never sees
// its underside (about a tenth of the truth); the mesh closes it with facets of the convex hull, which lie
// off the true surface and make up the tail of the distances.
TEST_F(PipelineTest, ClosedObjectsGiveClosedAccurateMeshes) {
    const struct {
        const char* object;
        const char* rig;
        double p90;           // bound of the 90th-percentile accuracy, fraction of the diagonal
        const char* covered;  // completeness figure that must exceed `completeness`
        double completeness;
    } cases[] = {
        {"sphere", "rings", 0.01, "completeness", 0.95},
        {"blob", "rings", 0.01, "completeness", 0.95},
        {"blob", "ring", 0.015, "completeness_visible", 0.90},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.object) + "_" + c.rig;
        SCOPED_TRACE(name);
        const std::string scene_dir = Path(name);
        ProgramResult r = Run_Program("Kelvane_synth", std::string("--preset default --object ") + c.object +
                                                           " --rig " + c.rig + " --out " + scene_dir);
        ASSERT_EQ(r.status, 0) << r.output;
        r = Run_Program("Kelvane_import", scene_dir + "/sparse.nvm " + Path(name + ".sfm"));
        ASSERT_EQ(r.status, 0) << r.output;
        r = Run_Program("Kelvane_init", Path(name + ".sfm") + " " + Path(name + ".ply"));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Kelvane_init running time: "), std::string::npos);

        TriMesh mesh;
        ASSERT_TRUE(Load_PLY(mesh, Path(name + ".ply")).ok);
        ASSERT_GT(mesh.num_f, 1000);
        const Topology t = Check_Topology(mesh);
        EXPECT_EQ(t.open_edges, 0);
        EXPECT_EQ(t.overshared_edges, 0);
        EXPECT_EQ(t.non_manifold_vertices, 0);
        EXPECT_GT(t.signed_volume, 0.0);  // facets point from inside to outside

        r = Run_Program("Kelvane_eval", Path(name + ".ply") + " " + scene_dir + "/truth.ply --scene " +
                                            Path(name + ".sfm"));
        ASSERT_EQ(r.status, 0) << r.output;
        const double diagonal = Figure(r.output, "diagonal");
        EXPECT_LT(Figure(r.output, "accuracy_median"), 0.003 * diagonal) << r.output;
        EXPECT_LT(Figure(r.output, "accuracy_p90"), c.p90 * diagonal) << r.output;
        EXPECT_GT(Figure(r.output, c.covered), c.completeness) << r.output;
    }
}

TEST_F(PipelineTest, MeshIsTheSameForAnyThreadCount) {
    ProgramResult r =
        Run_Program("Kelvane_synth", "--preset default --object blob --views 12 --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_init", Path("s/scene.txt") + " " + Path("all.ply"));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(setenv("OMP_NUM_THREADS", "1", 1), 0);
    r = Run_Program("Kelvane_init", Path("s/scene.txt") + " " + Path("one.ply"));
    unsetenv("OMP_NUM_THREADS");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string all = Read_File(Path("all.ply")), one = Read_File(Path("one.ply"));
    ASSERT_GT(all.size(), 1000u);
    EXPECT_TRUE(all == one) << "the meshes written with all threads and with one thread differ";
}

}  // namespace
