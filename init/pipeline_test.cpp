// End to end: a generated scene goes through Kelvane_import and Kelvane_init, and the mesh is checked on
// its properties (closed, manifold, oriented outwards, close to the true surface) and for determinism.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ply.h"
#include "common/test_support.h"
#include "common/trimesh.h"

namespace {

using kelvane_test::ProgramResult;
using kelvane_test::Run_Program;

std::string Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Value of "key value ..." in the evaluator's output, or NaN when the key is absent.
double Figure(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string k;
        double v;
        if (words >> k >> v && k == key) return v;
    }
    return std::nan("");
}

struct Topology {
    int open_edges = 0;             // directed edges without their reverse: holes or flipped facets
    int overshared_edges = 0;       // edges used by more than two facets
    int non_manifold_vertices = 0;  // vertices whose facets form more than one fan
    double signed_volume = 0.0;
};

Topology Check_Topology(const TriMesh& mesh) {
    Topology t;
    std::map<std::pair<int, int>, int> directed;
    for (int f = 0; f < mesh.num_f; ++f) {
        const int* c = &mesh.facets[3 * f];
        for (int k = 0; k < 3; ++k) ++directed[{c[k], c[(k + 1) % 3]}];
        const float* a = &mesh.vertices[3 * c[0]];
        const float* b = &mesh.vertices[3 * c[1]];
        const float* d = &mesh.vertices[3 * c[2]];
        t.signed_volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                            a[2] * (b[0] * d[1] - b[1] * d[0])) /
                           6.0;
    }
    for (const auto& [edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        if (reverse == directed.end() || reverse->second != count) ++t.open_edges;
        if (count > 1) ++t.overshared_edges;
    }
    // One fan per vertex: the facets around it, joined through shared edges, form one group.
    std::vector<std::vector<int>> around(mesh.num_v);
    for (int f = 0; f < mesh.num_f; ++f)
        for (int k = 0; k < 3; ++k) around[mesh.facets[3 * f + k]].push_back(f);
    for (int v = 0; v < mesh.num_v; ++v) {
        const std::vector<int>& fs = around[v];
        std::vector<int> group(fs.size());
        std::iota(group.begin(), group.end(), 0);
        auto find = [&](int i) {
            while (group[i] != i) i = group[i] = group[group[i]];
            return i;
        };
        std::map<int, int> first_with_corner;  // other corner -> facet slot
        for (size_t i = 0; i < fs.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const int w = mesh.facets[3 * fs[i] + k];
                if (w == v) continue;
                const auto [it, fresh] = first_with_corner.emplace(w, static_cast<int>(i));
                if (!fresh) group[find(static_cast<int>(i))] = find(it->second);
            }
        int groups = 0;
        for (size_t i = 0; i < fs.size(); ++i) groups += find(static_cast<int>(i)) == static_cast<int>(i);
        if (groups > 1) ++t.non_manifold_vertices;
    }
    return t;
}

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
