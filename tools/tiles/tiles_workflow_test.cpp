// The tile workflow end to end: a street of 40 views split into 4 tiles, run as jobs by the engine's
// scheduler and two worker processes on this machine, merged and compared with one run over the whole
// scene; and a tile whose job keeps failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/ply.h"
#include "common/test_support.h"
#include "tools/tiles/manifest.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::Figure;
using kelvane_test::ProgramResult;
using kelvane_test::Run_Shell;

const std::string kBin = KELVANE_BIN_DIR;

// Both tests drive the installed programs through the shell and judge them by exit status, printed
// lines and the files they leave, so the fixture only prepares a scene and builds command lines.
class TilesWorkflowTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // GTEST_SKIP returns from SetUp, so the scene is not made, and a machine without the
        // engine reports the tests as skipped, not failed.
        if (!fs::exists(KELVANE_ENGINE_PYTHON))
            GTEST_SKIP() << "the job engine is not installed (" KELVANE_ENGINE_PYTHON "): run scripts/setup.sh";
        std::string error;
        scene_ = kelvane_test::Shared_Scene("street40", "--object street --rig street --views 40 --size 320x240",
                                            kelvane_test::ScenePaths::kAbsolute, &error);
        ASSERT_FALSE(scene_.empty()) << error;
    }

    // A folder of the programs in which Kelvane_init fails `times` times (every time: -1) for the tile
    // named `tile`, printing an error line, and runs the real program otherwise.
    std::string Failing_Bin(const std::string& name, const std::string& tile, int times) {
        // This folder replaces the usual one through --bin, so it has to offer the other three
        // programs too; they are links to the real ones.
        const fs::path dir = dir_ / name;
        fs::create_directories(dir);
        for (const char* p : {"Kelvane_refine", "Kelvane_split", "Kelvane_merge"})
            fs::create_symlink(fs::path(kBin) / p, dir / p);
        // Every attempt is a new process, so the number of calls has to live in a file. On the
        // first call the file does not exist and the script falls back to 0.
        const std::string counter = (dir / "failures").string();
        std::ofstream script(dir / "Kelvane_init");
        // Only calls whose first argument has the tile's name as a folder in its path are counted.
        // With times = 1 the first call has n = 1 and exits 1, the second has n = 2 and goes on;
        // with -1 the first condition holds on every call. The final exec hands over all arguments
        // and leaves the real program's exit status as the script's own.
        script << "#!/bin/sh\n"
               << "case \"$1\" in */" << tile << "/*)\n"
               << "  n=$(cat '" << counter << "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" << counter << "'\n"
               << "  if [ " << times << " -lt 0 ] || [ $n -le " << times << " ]; then echo \"Error: made to fail\"; exit 1; fi;;\n"
               << "esac\n"
               << "exec '" << kBin << "/Kelvane_init' \"$@\"\n";
        // Closing flushes the script and releases it: Linux refuses to execute a file that is
        // still open for writing.
        script.close();
        // A file written by ofstream has no execute permission until it is given one.
        fs::permissions(dir / "Kelvane_init", fs::perms::owner_all);
        return dir.string();
    }

    // The command first changes to the test's folder, so `out` is relative to it. `out` and
    // `options` are not quoted, which lets the shell split `options` into separate arguments.
    ProgramResult Run_Tiles(const std::string& out, const std::string& options, const std::string& bin = kBin) {
        return Run_Shell("cd '" + dir_.string() + "' && '" KELVANE_ENGINE_PYTHON "' '" KELVANE_SOURCE_DIR
                         "/tools/tiles/workflow/run_tiles.py' '" + (scene_ / "scene.txt").string() + "' " + out +
                         " --workers 2 --threads 1 --level-of-details 2 --bin '" + bin + "' " + options);
    }

    fs::path scene_;
};

// Open edges of a mesh whose two ends lie on one of the planes x = value (within 1e-5), and all its edges.
std::pair<int, int> Open_Edges_On_Planes(const TriMesh& m, const std::vector<float>& planes) {
    // Keys hold the smaller vertex index first, so both directions of an edge count together.
    // Facets (0,1,2) and (2,1,3) give edge (1,2) two uses and the four others one each.
    std::map<std::pair<int, int>, int> uses;
    for (int i = 0; i < m.num_f; ++i)
        for (int k = 0; k < 3; ++k) ++uses[std::minmax(m.facets[3 * i + k], m.facets[3 * i + (k + 1) % 3])];
    int open = 0;
    for (const auto& [e, n] : uses) {
        if (n != 1) continue;
        // Both ends must be near the same plane; an edge running from one plane to another does
        // not count.
        for (const float x : planes)
            if (std::fabs(m.vertices[3 * e.first] - x) < 1e-5 && std::fabs(m.vertices[3 * e.second] - x) < 1e-5) {
                ++open;
                // An edge counts once even if `planes` holds the same value twice.
                break;
            }
    }
    return {open, static_cast<int>(uses.size())};
}

TEST_F(TilesWorkflowTest, FourTilesOnTwoWorkersMergeAsWellAsOneRunAndTheSameWhereverTheyRan) {
    // One run over the whole scene.
    const std::string env = "OMP_NUM_THREADS=2 ";
    ProgramResult r = Run_Shell(env + "'" + kBin + "/Kelvane_init' '" + (scene_ / "scene.txt").string() + "' " +
                                Path("single_init.ply"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Shell(env + "'" + kBin + "/Kelvane_refine' '" + (scene_ / "scene.txt").string() + "' " +
                  Path("single_init.ply") + " " + Path("single.ply") + " 0 2");
    ASSERT_EQ(r.status, 0) << r.output;

    // The tiles, on two workers; the second time each tile runs on the other worker, and tile_001's first
    // try fails.
    const ProgramResult a = Run_Tiles("a", "--tiles 4 --assign 0,1,0,1");
    ASSERT_EQ(a.status, 0) << a.output;
    // Entry i of --assign is the worker for tile i, so this list swaps the workers of run a. The
    // retry of tile_001 is expected on worker 0 again.
    const ProgramResult b = Run_Tiles("b", "--tiles 4 --assign 1,0,1,0", Failing_Bin("bin_b", "tile_001", 1));
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(a.output.find("scheduler tcp://127.0.0.1:"), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("2 workers:"), std::string::npos) << a.output;
    for (const char* line : {"  worker 0 at tcp://127.0.0.1:", "  worker 1 at tcp://127.0.0.1:"})
        EXPECT_NE(a.output.find(line), std::string::npos) << a.output;
    for (const char* line : {"tile_000 done on worker 0 after 1 attempt(s)", "tile_001 done on worker 1 after 1 attempt(s)",
                                    "tile_002 done on worker 0 after 1 attempt(s)", "tile_003 done on worker 1 after 1 attempt(s)"})
        EXPECT_NE(a.output.find(line), std::string::npos) << line << "\n" << a.output;
    for (const char* line : {"tile_000 done on worker 1 after 1 attempt(s)", "tile_001 done on worker 0 after 2 attempt(s)",
                                    "tile_002 done on worker 1 after 1 attempt(s)", "tile_003 done on worker 0 after 1 attempt(s)"})
        EXPECT_NE(b.output.find(line), std::string::npos) << line << "\n" << b.output;
    const std::string merged = kelvane_test::Read_File(Path("a/merged.ply"));
    // Two empty strings would compare equal below, so the first must have content.
    ASSERT_FALSE(merged.empty());
    // Compared byte by byte, and with EXPECT_TRUE because EXPECT_EQ would print both meshes on a
    // mismatch.
    EXPECT_TRUE(merged == kelvane_test::Read_File(Path("b/merged.ply"))) << "the merged meshes differ";

    // Each tile holds part of the cameras, and the merged mesh is as close to the truth as the single run's.
    Manifest m;
    ASSERT_TRUE(Read_Manifest(Path("a/manifest.json"), m).ok);
    ASSERT_EQ(m.tiles.size(), 4u);
    std::vector<float> planes;
    for (const TileRecord& t : m.tiles) {
        EXPECT_LT(t.cameras.size(), 30u) << t.name;
        // A tile's upper x face is a seam only if it lies short of the scene's box; at the box's
        // own end, open edges are an ordinary border.
        if (t.core_box.max.x < m.box.max.x) planes.push_back(t.core_box.max.x);
    }
    const std::string truth = (scene_ / "truth.ply").string(), sfm = (scene_ / "scene.txt").string();
    const ProgramResult single = kelvane_test::Run_Program("Kelvane_eval", Path("single.ply") + " " + truth + " --scene " + sfm);
    const ProgramResult tiled = kelvane_test::Run_Program("Kelvane_eval", Path("a/merged.ply") + " " + truth + " --scene " + sfm);
    ASSERT_EQ(single.status, 0) << single.output;
    ASSERT_EQ(tiled.status, 0) << tiled.output;
    // Lower is better here, and the tiles may be 5% worse: 0.020 for the single run allows 0.021.
    for (const char* figure : {"accuracy_visible_median", "accuracy_visible_p90"})
        EXPECT_LE(Figure(tiled.output, figure), 1.05 * Figure(single.output, figure)) << figure << "\n"
                                                                                      << single.output << tiled.output;
    EXPECT_GE(Figure(tiled.output, "completeness"), Figure(single.output, "completeness") - 0.01);
    EXPECT_GE(Figure(tiled.output, "completeness_visible"), Figure(single.output, "completeness_visible") - 0.01);

    // The seams are closed: open edges on the tile faces, counted here on the written mesh.
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("a/merged.ply")).ok);
    const auto [open, edges] = Open_Edges_On_Planes(mesh, planes);
    // The division is between integers, so 25050 edges allow at most 249 open ones. A mesh without
    // edges fails, as 0 is not below 0.
    EXPECT_LT(open, edges / 100) << open << " open edges on tile faces of " << edges;
    // Tiles that stopped short of the planes would also leave no open edges on them, so the
    // welding itself is checked.
    EXPECT_GT(Figure(a.output, "vertices_welded"), 100) << a.output;
    std::printf("single run: %s\nmerged: %s\nopen edges on tile faces %d of %d\n", single.output.c_str(),
                tiled.output.c_str(), open, edges);
}

TEST_F(TilesWorkflowTest, ATileThatKeepsFailingIsReportedAndTheOthersAreMerged) {
    const ProgramResult r = Run_Tiles("out", "--tiles 2", Failing_Bin("bin", "tile_001", -1));
    // The run must report failure through its status even though it still writes a merged mesh.
    EXPECT_EQ(r.status, 1) << r.output;
    Manifest m;
    ASSERT_TRUE(Read_Manifest(Path("out/manifest.json"), m).ok);
    ASSERT_EQ(m.tiles.size(), 2u);
    EXPECT_NE(r.output.find("tile_000 done on worker"), std::string::npos) << r.output;
    // The end of this text is the line the script echoed, so the program's own message has to
    // reach the report.
    EXPECT_NE(r.output.find("Warning: tile_001 failed after 2 attempt(s): Kelvane_init exited with status 1: Error: made to fail"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Error: tile_001 is missing (it has no mesh " + Path("out/tile_001/mesh.ply") +
                            "): the region " + Box_Text(m.tiles[1].core_box) + " is not in " + Path("out/merged.ply")),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Figure(r.output, "tiles_merged"), 1);
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("out/merged.ply")).ok);
    // Without this an empty mesh would pass the loop below.
    EXPECT_GT(mesh.num_f, 1000);
    // With tile_001 missing, nothing may reach past tile_000's upper x face; a vertex exactly on
    // it is allowed.
    for (int i = 0; i < mesh.num_v; ++i) EXPECT_LE(mesh.vertices[3 * i], m.tiles[0].core_box.max.x);
}

}  // namespace
