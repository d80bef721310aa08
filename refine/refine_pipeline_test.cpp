// End to end: a generated scene goes through Kelvane_import, Kelvane_init and Kelvane_refine; the refined
// mesh is closer to the true surface than the initial one, keeps a closed manifold surface, and does not
// depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "common/ply.h"
#include "common/test_mesh_topology.h"
#include "common/test_support.h"
#include "common/trimesh.h"

namespace {

using kelvane_test::Figure;
using kelvane_test::ProgramResult;
using kelvane_test::Read_File;
using kelvane_test::Run_Program;

// V - E + F, E counting each side once.
int Euler_Characteristic(const TriMesh& mesh) {
    std::set<std::pair<int, int>> sides;
    for (int f = 0; f < mesh.num_f; ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = mesh.facets[3 * f + k], b = mesh.facets[3 * f + (k + 1) % 3];
            sides.insert({std::min(a, b), std::max(a, b)});
        }
    return mesh.num_v - static_cast<int>(sides.size()) + mesh.num_f;
}

class RefinePipelineTest : public kelvane_test::TempDirTest {};

TEST_F(RefinePipelineTest, RefinedMeshIsCloserToTheTruthAndTheSameForAnyThreadCount) {
    // Eight views of 640 x 480: the coarsest level (160 x 120) refined, the next one subdivided.
    ProgramResult r =
        Run_Program("Kelvane_synth", "--preset default --views 8 --object blob --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_import", Path("s/sparse.nvm") + " " + Path("s.sfm"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_init", Path("s.sfm") + " " + Path("init.ply"));
    ASSERT_EQ(r.status, 0) << r.output;
    // Both thread counts are set: "all threads" against one would compare one with one on a one-CPU machine.
    const std::string inputs = Path("s.sfm") + " " + Path("init.ply") + " ";
    r = Run_Program("Kelvane_refine", inputs + Path("four.ply") + " 0 2", "OMP_NUM_THREADS=4");
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_refine", inputs + Path("one.ply") + " 0 2", "OMP_NUM_THREADS=1");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string four = Read_File(Path("four.ply")), one = Read_File(Path("one.ply"));
    ASSERT_GT(four.size(), 1000u);
    EXPECT_TRUE(four == one) << "the meshes refined with four threads and with one thread differ";

    // The subdivision splits facets and sides but keeps the surface's topology (its Euler characteristic,
    // manifold and consistently oriented), and the photometric steps move vertices only.
    TriMesh initial, refined;
    ASSERT_TRUE(Load_PLY(initial, Path("init.ply")).ok);
    ASSERT_TRUE(Load_PLY(refined, Path("four.ply")).ok);  // refuses non-finite coordinates
    EXPECT_GT(refined.num_f, initial.num_f);
    const kelvane_test::Topology before_t = kelvane_test::Check_Topology(initial);
    const kelvane_test::Topology after_t = kelvane_test::Check_Topology(refined);
    EXPECT_EQ(after_t.overshared_edges, 0);
    EXPECT_EQ(after_t.non_manifold_vertices, before_t.non_manifold_vertices);
    EXPECT_EQ(Euler_Characteristic(refined), Euler_Characteristic(initial));
    EXPECT_EQ(after_t.open_edges > 0, before_t.open_edges > 0);

    const std::string eval_args = " " + Path("s/truth.ply") + " --scene " + Path("s.sfm");
    const ProgramResult before = Run_Program("Kelvane_eval", Path("init.ply") + eval_args);
    const ProgramResult after = Run_Program("Kelvane_eval", Path("four.ply") + eval_args);
    ASSERT_EQ(before.status, 0) << before.output;
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_LT(Figure(after.output, "accuracy_visible_median"),
              Figure(before.output, "accuracy_visible_median"))
        << before.output << after.output;
    EXPECT_LT(Figure(after.output, "accuracy_visible_p90"), Figure(before.output, "accuracy_visible_p90"))
        << before.output << after.output;
    // Vertices that no image pair sees (near the open underside, at grazing angles) move by the smoothing
    // step alone, so the refined mesh covers a little less of the visible truth there (4 to 6 points on this
    // scene); a mesh pulled off the surface would lose far more.
    EXPECT_GT(Figure(after.output, "completeness_visible"),
              Figure(before.output, "completeness_visible") - 0.07)
        << before.output << after.output;
}

// The high-quality setting on a temple of thin columns: denser initial points, a refined mesh that keeps
// more of the visible truth than the default one without moving off it, no zero-area facet, and the same
// bytes for any thread count.
TEST_F(RefinePipelineTest, HighQualityKeepsMoreOfTheTempleAndTheSameBitsForAnyThreadCount) {
    ProgramResult r = Run_Program(
        "Kelvane_synth", "--preset default --views 8 --size 480x360 --object temple --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string scene = Path("s/scene.txt");
    const std::string eval_args = " " + Path("s/truth.ply") + " --scene " + scene;
    std::map<std::string, std::string> figures;
    for (const std::string quality : {"default", "high"}) {
        r = Run_Program("Kelvane_init", scene + " " + Path(quality + "_init.ply") + " --quality " + quality);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("matching again at full resolution") != std::string::npos, quality == "high")
            << r.output;
        r = Run_Program("Kelvane_refine",
                        scene + " " + Path(quality + "_init.ply") + " " + Path(quality + ".ply") +
                            " 0 2 --quality=" + quality,
                        "OMP_NUM_THREADS=4");
        ASSERT_EQ(r.status, 0) << r.output;
        const ProgramResult e = Run_Program("Kelvane_eval", Path(quality + ".ply") + eval_args);
        ASSERT_EQ(e.status, 0) << e.output;
        figures[quality] = e.output;
    }
    const std::string &plain = figures["default"], &high = figures["high"];
    EXPECT_GT(Figure(high, "completeness_visible"), Figure(plain, "completeness_visible") + 0.01)
        << plain << high;
    EXPECT_LT(Figure(high, "accuracy_visible_median"), 1.1 * Figure(plain, "accuracy_visible_median"))
        << plain << high;

    r = Run_Program("Kelvane_refine",
                    scene + " " + Path("high_init.ply") + " " + Path("one.ply") + " 0 2 --quality high",
                    "OMP_NUM_THREADS=1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Read_File(Path("one.ply")) == Read_File(Path("high.ply")))
        << "the high-quality meshes refined with four threads and with one thread differ";

    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("high.ply")).ok);
    for (int f = 0; f < mesh.num_f; ++f) {
        const float* a = &mesh.vertices[3 * mesh.facets[3 * f]];
        const float* b = &mesh.vertices[3 * mesh.facets[3 * f + 1]];
        const float* c = &mesh.vertices[3 * mesh.facets[3 * f + 2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                     v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        ASSERT_GT(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 0.0) << "facet " << f << " has no area";
    }
}

// Underexposed photographs (every grey value a quarter of the well exposed one): most of the texture varies
// by less than the matching's plain-window bound. The high-quality setting stretches their contrast, in
// init and in refine, and so matches and refines the parts that the default leaves out or smooths away.
TEST_F(RefinePipelineTest, HighQualityStretchesUnderexposedImagesAndCoversMoreOfTheObject) {
    ProgramResult r =
        Run_Program("Kelvane_synth", "--preset small --object blob --exposure 0.25 --out " + Path("s"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string scene = Path("s/scene.txt");
    const std::string stretched = "stretching the contrast of 8 of 8 underexposed images";
    std::map<std::string, std::string> figures;
    std::map<std::string, int> points;
    for (const std::string quality : {"default", "high"}) {
        SCOPED_TRACE(quality);
        r = Run_Program("Kelvane_init", scene + " " + Path(quality + "_init.ply") + " --quality " + quality);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find(stretched) != std::string::npos, quality == "high") << r.output;
        const size_t added = r.output.find("adding map... ");
        ASSERT_NE(added, std::string::npos) << r.output;
        points[quality] = std::atoi(r.output.c_str() + added + 14);
        r = Run_Program("Kelvane_refine", scene + " " + Path(quality + "_init.ply") + " " +
                                              Path(quality + ".ply") + " 0 1 --quality " + quality);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find(stretched) != std::string::npos, quality == "high") << r.output;
        const ProgramResult e =
            Run_Program("Kelvane_eval", Path(quality + ".ply") + " " + Path("s/truth.ply") + " --scene " + scene);
        ASSERT_EQ(e.status, 0) << e.output;
        figures[quality] = e.output;
    }
    // Measured: 993 against 2431 points; completeness 0.566 against 0.772, p90 3.2 % against 1.9 %.
    EXPECT_GT(points["high"], 2 * points["default"]);
    const std::string &plain = figures["default"], &high = figures["high"];
    EXPECT_GT(Figure(high, "completeness_visible"), Figure(plain, "completeness_visible") + 0.1) << plain << high;
    EXPECT_LT(Figure(high, "accuracy_visible_p90"), 0.8 * Figure(plain, "accuracy_visible_p90")) << plain << high;
}

}  // namespace
