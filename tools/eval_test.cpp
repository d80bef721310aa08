// Tests of the evaluator Kelvane_eval on meshes with known answers, built from a generated sphere scene.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/ply.h"
#include "common/test_support.h"
#include "common/trimesh.h"

namespace fs = std::filesystem;

namespace {

class EvalTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("kelvane_eval_test_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A unit sphere seen by a ring of 8 cameras at 20 degrees elevation.
        std::string error;
        scene_ = kelvane_test::Shared_Scene("small_sphere_ring_seed2",
                                            "--preset small --object sphere --rig ring --seed 2",
                                            kelvane_test::ScenePaths::kAbsolute, &error);
        ASSERT_FALSE(scene_.empty()) << error;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static int Run(const std::string& cmd, std::string* output = nullptr) {
        const std::string log = (dir_ / "log.txt").string();
        const int rc = std::system((cmd + " > '" + log + "' 2>&1").c_str());
        if (output) {
            std::ifstream in(log);
            std::ostringstream s;
            s << in.rdbuf();
            *output = s.str();
        }
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // Runs the evaluator and returns its figures by key; fails the test on another exit status than 0.
    static std::map<std::string, double> Evaluate(const std::string& args) {
        std::string out;
        EXPECT_EQ(Run("'" KELVANE_BIN_DIR "/Kelvane_eval' " + args, &out), 0) << out;
        std::map<std::string, double> figures;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream s(line);
            std::string key;
            double value;
            if (s >> key >> value) figures[key] = value;
        }
        return figures;
    }

    static std::string Truth() { return (scene_ / "truth.ply").string(); }
    static std::string Scene_File() { return (scene_ / "scene.txt").string(); }

    // Writes the true sphere changed by `edit` (which may drop facets) as name.
    template <class Edit>
    static std::string Write_Variant(const std::string& name, Edit edit) {
        TriMesh mesh;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Load_PLY(mesh, Truth()).ok);
        edit(mesh);
        const std::string path = (dir_ / name).string();
        EXPECT_TRUE(Save_PLY(mesh, path).ok);
        testing::internal::GetCapturedStdout();
        return path;
    }

    static fs::path dir_;    // what the tests write
    static fs::path scene_;  // the shared generated scene, read only
};

fs::path EvalTest::dir_;
fs::path EvalTest::scene_;

// A sphere of radius 1.01 around the true unit sphere is 0.01 from it everywhere.
TEST_F(EvalTest, ConcentricSphereDistancesAreTheRadiusDifference) {
    const std::string bigger = Write_Variant("bigger.ply", [](TriMesh& m) {
        for (float& x : m.vertices) x *= 1.01f;
    });
    const auto within = Evaluate(bigger + " " + Truth() + " --threshold 0.02 --samples 20000");
    for (const char* key : {"accuracy_mean", "accuracy_median", "accuracy_p90"}) {
        ASSERT_EQ(within.count(key), 1u) << key;
        EXPECT_NEAR(within.at(key), 0.01, 1.5e-4) << key;
    }
    EXPECT_EQ(within.at("completeness"), 1.0);
    EXPECT_NEAR(within.at("diagonal"), 2.0 * std::sqrt(3.0), 1e-3);
    // 0.5 % of the diagonal (0.0173) still covers the gap, 0.2 % (0.0069) does not.
    EXPECT_EQ(Evaluate(bigger + " " + Truth() + " --threshold-frac 0.005 --samples 20000").at("completeness"),
              1.0);
    EXPECT_EQ(Evaluate(bigger + " " + Truth() + " --threshold-frac 0.002 --samples 20000").at("completeness"),
              0.0);
}

// The upper half of the truth is exact but covers half of it, and a little more than half of what the
// ring of cameras sees: they look from 20 degrees above the equator and see down to about 53 degrees below.
TEST_F(EvalTest, HalfSphereCoversHalfTheTruthAndMoreOfItsVisiblePart) {
    const std::string upper = Write_Variant("upper.ply", [](TriMesh& m) {
        std::vector<int> kept;
        for (int f = 0; f < m.num_f; ++f) {
            double z = 0.0;
            for (int k = 0; k < 3; ++k) z += m.vertices[3 * m.facets[3 * f + k] + 2];
            if (z > 0.0) kept.insert(kept.end(), m.facets.begin() + 3 * f, m.facets.begin() + 3 * f + 3);
        }
        m.facets = kept;
        m.num_f = int(kept.size() / 3);
    });
    const auto r = Evaluate(upper + " " + Truth() + " --scene " + Scene_File() + " --samples 50000");
    EXPECT_LT(r.at("accuracy_p90"), 1e-6);
    EXPECT_NEAR(r.at("completeness"), 0.5, 0.02);
    // Area of the cap above latitude -53.4 degrees: (1 + sin 53.4) / 2 = 0.90, less between the cameras.
    EXPECT_GT(r.at("visible_fraction"), 0.85);
    EXPECT_LT(r.at("visible_fraction"), 0.91);
    EXPECT_NEAR(r.at("completeness_visible"), r.at("completeness") / r.at("visible_fraction"), 0.02);
}

// The bottom cap, which no camera sees (below latitude -58 degrees), pushed 0.3 down: it spoils the plain
// accuracy but is left out of the accuracy over the visible truth, where the rest of the mesh is exact.
TEST_F(EvalTest, MeshOverUnseenTruthIsLeftOutOfTheVisibleAccuracy) {
    const std::string lid = Write_Variant("lid.ply", [](TriMesh& m) {
        for (int v = 0; v < m.num_v; ++v)
            if (m.vertices[3 * v + 2] < -0.85f) m.vertices[3 * v + 2] -= 0.3f;
    });
    const auto r = Evaluate(lid + " " + Truth() + " --scene " + Scene_File() + " --samples 50000");
    EXPECT_GT(r.at("accuracy_mean"), 0.005);
    EXPECT_GT(r.at("over_visible_fraction"), 0.8);
    EXPECT_LT(r.at("over_visible_fraction"), 0.95);
    EXPECT_LT(r.at("accuracy_visible_mean"), 1e-6);
    EXPECT_LT(r.at("accuracy_visible_p90"), 1e-6);
    // Without a scene there is no visible part to measure over.
    EXPECT_EQ(Evaluate(lid + " " + Truth() + " --samples 1000").count("accuracy_visible_p90"), 0u);
}

TEST_F(EvalTest, ExitStatusFollowsTheOutcome) {
    const std::string eval = "'" KELVANE_BIN_DIR "/Kelvane_eval' ";
    const std::string empty = (dir_ / "empty.ply").string();
    std::ofstream(empty)
        << "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
           "property float z\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n";
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"", 2},
        {Truth(), 2},                                          // one mesh only
        {Truth() + " " + Truth() + " --threshold -1", 2},      // threshold must be positive
        {Truth() + " " + Truth() + " --samples many", 2},      // not a number
        {Truth() + " " + Truth() + " --wobble", 2},            // unknown option
        {(dir_ / "missing.ply").string() + " " + Truth(), 1},  // unreadable mesh
        {empty + " " + Truth(), 1},                            // nothing to measure
        {Truth() + " " + Truth() + " --scene " + (dir_ / "none.txt").string(), 1},
        {Truth() + " " + Truth() + " --samples 1000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Run(eval + c.args), c.status) << c.args;
}

// Runs whose memory runs out where no stage catches it (an address-space limit of 1 GB on requests of
// several GB): each program ends with one "Error: " line and status 1 instead of aborting.
TEST_F(EvalTest, AnExceptionThatEscapesARunEndsItWithAnErrorLineAndStatus1) {
    const std::string bin = "'" KELVANE_BIN_DIR "/";
    const struct {
        std::string name, command;
    } cases[] = {
        {"eval", bin + "Kelvane_eval' " + Truth() + " " + Truth() + " --samples 100000000"},
        {"synth", bin + "Kelvane_synth' --views 2 --size 8192x8192 --out " + (dir_ / "big").string()},
        {"render", bin + "Kelvane_render' " + Truth() + " --out " + (dir_ / "pictures").string() +
                       " --orbit 1 --size 16000x16000"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Run("ulimit -v 1000000 && " + c.command, &out), 1) << c.name << "\n" << out;
        const size_t line = out.rfind("Error: ");
        ASSERT_NE(line, std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find('\n', line), out.size() - 1) << c.name << ": the Error line is the last\n" << out;
        EXPECT_EQ(out.find("Error: "), line) << c.name << ": one Error line\n" << out;
    }
}

}  // namespace
