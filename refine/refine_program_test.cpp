// The Kelvane_refine program: command line, printed lines, levels, exit statuses and refused inputs.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/test_support.h"
#include "refine/refine_driver.h"

namespace fs = std::filesystem;

namespace {

using kelvane_test::ProgramResult;

// The whole argument list travels as one string, so a test that needs an empty argument or one
// with a space has to quote it inside args.
ProgramResult RunRefine(const std::string& args) {
    return kelvane_test::Run_Program("Kelvane_refine", args);
}

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two textured 128 x 96 views of a square 5 units in front of them.
class RefineProgramTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        cv::Mat texture(96, 128, CV_8UC1);
        // The fixed seed gives the same texture on every run. The upper bound of a uniform fill is
        // exclusive, so grey values reach 255 at most.
        cv::RNG rng(7);
        rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
        cv::imwrite(Path("a.png"), texture);
        // Both views hold the same picture although their cameras stand 0.2 apart, which at depth
        // 5 would shift a point by 100 * 0.2 / 5 = 4 pixels. The tests built on them check lines,
        // levels and files, not how close the mesh comes to a true surface.
        cv::imwrite(Path("b.png"), texture);
        // cv::Mat takes rows before columns, so this is a 64 x 48 image, half the size of the
        // others in each direction.
        cv::imwrite(Path("small.png"), cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)));
        Write_Scene("scene.sfm", "b.png");
        // Two triangles share the diagonal 0-2. Their winding makes the normals point to -z,
        // towards the cameras: for 0 2 1 the edges (2, 2, 0) and (2, 0, 0) have the cross product
        // (0, 0, -4). Reversing the order would make the mesh inside out. A corner projects 100 *
        // 1 / 5 = 20 pixels from the image centre, well inside the view.
        std::ofstream(Path("init.ply")) << Ply(4, 2) << "-1 -1 5\n1 -1 5\n1 1 5\n-1 1 5\n3 0 2 1\n3 0 3 2\n";
    }

    // Returns the header alone; the caller appends the vertex and facet lines. The counts are not
    // compared with that body, which lets a test announce more than it writes.
    static std::string Ply(int vertices, int faces) {
        return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices) +
               "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
               std::to_string(faces) + "\nproperty list uchar int vertex_indices\nend_header\n";
    }

    // Each image line holds the path, nine rotation values, three translation values, then focal
    // lengths and principal point. The bounds follow, with the square's depth 5 inside 4 to 6, and
    // then one neighbour line per image: its index, the number of neighbours and their indices.
    void Write_Scene(const std::string& name, const std::string& second_image) {
        std::ofstream(Path(name)) << "2\n"
                                  << Path("a.png") << " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 64 48\n"
                                  << Path(second_image) << " 1 0 0 0 1 0 0 0 1 -0.2 0 0 100 100 64 48\n"
                                  << "-2 2 -2 2 4 6\n0 1 1\n1 1 0\n";
    }

    // The output is out.ply whatever the inputs, so tests can append the device index, level and
    // options directly and look for that one file afterwards.
    std::string Args(const std::string& scene = "scene.sfm", const std::string& mesh = "init.ply") const {
        return Path(scene) + " " + Path(mesh) + " " + Path("out.ply");
    }
    // Fits only runs started with the default arguments of Args, since the scene and mesh names
    // are fixed here.
    std::string Path_Lines() const {
        return "PathSFM: " + Path("scene.sfm") + "\nPathInitPLY: " + Path("init.ply") +
               "\nPathRefinedPLY: " + Path("out.ply") + "\n";
    }
};

TEST_F(RefineProgramTest, UsageAndLevelOfDetailsOutOfRangeGiveStatusTwo) {
    // The sixth case has three words besides the program name, but one is an option, which leaves
    // two paths where three are needed.
    for (const std::string args : {"", "one.sfm", "one.sfm two.ply", "a.sfm b.ply c.ply --quality",
                                   "a.sfm b.ply c.ply --quality best", "a.sfm --quality=high b.ply",
                                   "a.sfm b.ply c.ply --neighbours all"}) {
        const ProgramResult r = RunRefine(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.output,
                  "Please specify the paths of SFM file, initial PLY file and output PLY file... exit\n")
            << args;
    }
    // These levels parse as whole numbers, and "-1" has a single dash, so it is not taken for an
    // option. The range check comes later, which is why the path lines are printed before the
    // message, unlike in the usage cases above.
    for (const std::string level : {"3", "-1"}) {
        const ProgramResult r = RunRefine(Args() + " 0 " + level);
        EXPECT_EQ(r.status, 2) << level;
        EXPECT_EQ(r.output, Path_Lines() + "Level of Details should be 0, 1 or 2.\n") << level;
        EXPECT_FALSE(fs::exists(Path("out.ply")));
    }
}

// Three paths only: device 0, level of details 0, and the three levels refined with 100, 25 and 10
// iterations, each after its subdivision pass; the running time comes before the mesh is written.
TEST_F(RefineProgramTest, CompleteRunRefinesEveryLevelAndWritesTheMesh) {
    const ProgramResult r = RunRefine(Args());
    ASSERT_EQ(r.status, 0) << r.output;
    // rfind with position 0 can match only at the very start, so this tests a prefix. The text
    // must agree letter for letter, unusual spellings included.
    EXPECT_EQ(r.output.rfind(
                  Path_Lines() + "CUDA_DEIVCE_INDEX 0\nLevel of Details 0\n\nSetting up CUDA device\n", 0),
              0u)
        << r.output;
    EXPECT_NE(r.output.find("Device memory total: "), std::string::npos);
    EXPECT_NE(r.output.find("Device memory aviable: "), std::string::npos);
    const size_t l2 = r.output.find("mesh refining at level 2\n");
    const size_t l1 = r.output.find("mesh refining at level 1\n");
    const size_t l0 = r.output.find("mesh refining at level 0\n");
    // These must hold before the order is compared: npos is the largest size_t, so a missing line
    // could otherwise pass as "later".
    ASSERT_NE(l2, std::string::npos) << r.output;
    ASSERT_NE(l1, std::string::npos) << r.output;
    ASSERT_NE(l0, std::string::npos) << r.output;
    EXPECT_LT(l2, l1);
    EXPECT_LT(l1, l0);
    EXPECT_NE(r.output.find("iteration: 100/100", l2), std::string::npos);
    EXPECT_NE(r.output.find("iteration: 25/25", l1), std::string::npos);
    EXPECT_NE(r.output.find("iteration: 10/10", l0), std::string::npos);
    // Every level's subdivision pass ends with "stop dividing" or with its second cycle.
    EXPECT_EQ(Count(r.output, "stop dividing\n") + Count(r.output, "subdividing at level 1 :"), 3)
        << r.output;
    const size_t time = r.output.find("Kelvane_refine running time: ");
    ASSERT_NE(time, std::string::npos);
    EXPECT_LT(l0, time);
    EXPECT_LT(time, r.output.find("saving " + Path("out.ply")));
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, Path("out.ply")).ok);
    EXPECT_GE(mesh.num_f, 2);
}

// The smoothing each level refines with: first order at level 2 and second order below it by default;
// second order with shape keeping at every level for the high quality.
TEST_F(RefineProgramTest, EachLevelRefinesWithItsSmoothingOrder) {
    const struct {
        Quality quality;
        // Plain int arrays compare with ==, which RefineLevelRun does not define; its bools become
        // 0 or 1.
        std::vector<std::array<int, 4>> runs;  // level, iterations, first order, shape keeping
    } cases[] = {{Quality::kDefault, {{2, 100, 1, 0}, {1, 25, 0, 0}, {0, 10, 0, 0}}},
                 {Quality::kHigh, {{2, 100, 0, 1}, {1, 25, 0, 1}, {0, 10, 0, 1}}}};
    for (const auto& c : cases) {
        RefineOptions options;
        options.scene_path = Path("scene.sfm");
        options.initial_ply_path = Path("init.ply");
        options.refined_ply_path = Path("out.ply");
        options.quality = c.quality;
        // The driver is called in this process, not through RunRefine, because the records come
        // back through this vector. level_of_details stays 0, so all three levels run.
        std::vector<RefineLevelRun> runs;
        testing::internal::CaptureStdout();
        const Status st = Run_Kelvane_Refine(options, &runs);
        // Capturing has to end before the ASSERT can leave the test, as only one stdout capture
        // may be active at a time.
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(st.ok) << output;
        std::vector<std::array<int, 4>> got;
        for (const RefineLevelRun& r : runs)
            got.push_back({r.level, r.iterations, r.first_order_smoothing, r.shape_keeping});
        EXPECT_EQ(got, c.runs) << (c.quality == Quality::kHigh ? "high" : "default");
    }
}

// Level of details 2 refines level 2 only, then still subdivides at level 1; 1 refines levels 2 and 1.
TEST_F(RefineProgramTest, LevelOfDetailsStopsTheLadder) {
    const struct {
        const char* level;
        int refined;
    } cases[] = {{"2", 1}, {"1", 2}};
    for (const auto& c : cases) {
        const ProgramResult r = RunRefine(Args() + " 0 " + c.level);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("Level of Details ") + c.level + "\n"), std::string::npos);
        EXPECT_EQ(Count(r.output, "mesh refining at level "), c.refined) << r.output;
        EXPECT_EQ(Count(r.output, "mesh refining at level 0"), 0);
        // One pass more than the levels refined: level of details 2 refines once and subdivides
        // twice, 1 refines twice and subdivides three times.
        EXPECT_EQ(Count(r.output, "stop dividing\n") + Count(r.output, "subdividing at level 1 :"),
                  c.refined + 1)
            << r.output;
        EXPECT_TRUE(fs::exists(Path("out.ply")));
        // Without this, the mesh of the first case would satisfy the existence check of the
        // second.
        fs::remove(Path("out.ply"));
    }
}

// An image of another size is resampled to the first image's size, its camera adapted, and the run goes on.
TEST_F(RefineProgramTest, ImageOfAnotherSizeIsResampled) {
    Write_Scene("mixed.sfm", "small.png");
    const ProgramResult r = RunRefine(Args("mixed.sfm") + " 0 2");
    EXPECT_EQ(r.status, 0) << r.output;
    // Exactly one line, for the second image; the first sets the size. Despite its "Error:" the
    // line is only a notice, and the status stays 0.
    EXPECT_EQ(Count(r.output, "Error: current version does not support image with different size\n"), 1);
    EXPECT_TRUE(fs::exists(Path("out.ply")));
}

// Every refused input and every user mistake with the paths: its lines, a last line that says what failed
// and why, status 1, no mesh written, and no refinement run; a wrong output stops the run before anything is
// read.
TEST_F(RefineProgramTest, BrokenInputsStopWithStatusOneAndNoMesh) {
    std::ofstream(Path("missing_image.sfm")) << "1\n"
                                             << Path("none.png") << " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 64 48\n"
                                             << "-2 2 -2 2 4 6\n0 0\n";
    std::ofstream(Path("no_image.sfm")) << "0\n-2 2 -2 2 4 6\n";
    // The header announces four vertices and two facets, but the body stops after two vertices.
    std::ofstream(Path("short.ply")) << Ply(4, 2) << "-1 -1 5\n1 -1 5\n";
    // Complete and well formed, so it is refused for having no facet and not for a reading error.
    std::ofstream(Path("no_facet.ply")) << Ply(3, 0) << "-1 -1 5\n1 -1 5\n1 1 5\n";
    fs::create_directories(Path("folder.ply"));
    // 304 characters, above the 255 bytes that common Linux file systems allow for one name.
    const std::string long_name = Path(std::string(300, 'n') + ".ply");
    const auto with_output = [&](const std::string& out) {
        return Path("scene.sfm") + " " + Path("init.ply") + " " + out + " 0 2";
    };
    const struct {
        const char* name;
        std::string args;
        std::string expected;  // printed before the last line (empty: none)
        std::string last;      // the start of the last line
        bool output_check;     // refused before the scene is read
    } cases[] = {
        {"scene file missing", Args("absent.sfm"), Path("absent.sfm") + " cannot read\n",
         "Error: cannot read the scene file " + Path("absent.sfm") + ": No such file or directory", false},
        {"scene image missing", Args("missing_image.sfm"), "Error: fail to load " + Path("none.png") + "\n",
         "Error: " + Path("none.png") + ": No such file or directory", false},
        {"scene without images", Args("no_image.sfm"), "",
         "Error: " + Path("no_image.sfm") + ": the scene holds no image", false},
        {"initial mesh missing", Args("scene.sfm", "absent.ply"), Path("absent.ply") + " not found\n",
         "Error: cannot read the mesh " + Path("absent.ply") + ": No such file or directory", false},
        {"initial mesh cut short", Args("scene.sfm", "short.ply"), "", "Error: " + Path("short.ply") + ": ",
         false},
        {"initial mesh without facets", Args("scene.sfm", "no_facet.ply"), "",
         "Error: " + Path("no_facet.ply") + ": the mesh has no facet", false},
        {"output folder missing", with_output(Path("absent/out.ply")), "",
         "Error: cannot write the mesh " + Path("absent/out.ply") + ": the folder " + Path("absent") +
             " does not exist; create it first",
         true},
        {"output is a folder", with_output(Path("folder.ply")), "",
         "Error: " + Path("folder.ply") +
             ": the output is a folder, not a regular file; only regular files are written",
         true},
        {"output name too long", with_output(long_name), "",
         "Error: cannot write the mesh " + long_name + ": File name too long; choose a shorter name", true},
    };
    for (const auto& c : cases) {
        const ProgramResult r = RunRefine(c.args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        // Guards the size() - 2 below, which would wrap around for a shorter output.
        ASSERT_GE(r.output.size(), 2u) << c.name;
        // The search starts before the final newline, so it finds the one that ends the line
        // before. For "a\nbc\n" it starts at 3, finds 1 and yields "bc\n". With a single line
        // rfind returns npos, and npos + 1 is 0, which takes the whole output.
        const std::string last = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << c.name << "\n" << r.output;
        if (!c.expected.empty()) {
            // Searching for both joined together also proves that the expected text stands
            // directly before the last line.
            EXPECT_NE(r.output.find(c.expected + last), std::string::npos) << c.name << "\n" << r.output;
        }
        EXPECT_EQ(r.output.find("mesh refining"), std::string::npos) << c.name;
        EXPECT_EQ(r.output.find("running time"), std::string::npos) << c.name;
        if (c.output_check) {
            EXPECT_EQ(r.output.find("loading "), std::string::npos) << c.name << "\n" << r.output;
        }
        EXPECT_FALSE(fs::exists(Path("out.ply"))) << c.name;
        EXPECT_FALSE(fs::exists(Path("absent/out.ply"))) << c.name;
        // folder.ply is a directory here, so this shows that nothing was written into it under
        // another name.
        EXPECT_TRUE(fs::is_empty(Path("folder.ply"))) << c.name;
    }
}

// Device indices and levels of details that are not whole numbers in the range of int, unknown options and
// extra arguments give the usage line and status 2 before anything runs.
TEST_F(RefineProgramTest, JunkNumbersUnknownOptionsAndExtraArgumentsGiveTheUsageLine) {
    std::vector<std::string> cases;
    // 4294967296 is 2^32, which would become the valid index 0 if cut to 32 bits. " 1" and "0x1"
    // are forms that strtol can accept, so the parser has to be stricter than that.
    for (const std::string junk : {"abc", "", "2.5", "1e0", "4294967296", " 1", "0x1"}) {
        // The quotes keep the empty string and the one with a leading space as arguments of their
        // own. Each junk word is tried as the device index and then as the level.
        cases.push_back(Args() + " '" + junk + "'");
        cases.push_back(Args() + " 0 '" + junk + "'");
    }
    // In turn: a sixth argument where five are the limit, an unknown option, a thread count below
    // 1, one that is no number, and a value given to a plain switch.
    for (const std::string more : {" 0 0 extra", " --fast", " --threads 0", " --threads two", " --binary=1"})
        cases.push_back(Args() + more);
    for (const std::string& args : cases) {
        const ProgramResult r = RunRefine(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.output,
                  "Please specify the paths of SFM file, initial PLY file and output PLY file... exit\n")
            << args;
    }
    EXPECT_FALSE(fs::exists(Path("out.ply")));
    // The paths are complete, so a run could start; --help takes precedence, ends with status 0
    // and leaves no mesh.
    const ProgramResult help = RunRefine(Args() + " --help");
    EXPECT_EQ(help.status, 0);
    for (const std::string option : {"--quality", "--neighbours", "--threads N", "--binary", "--help"})
        EXPECT_NE(help.output.find("  " + option), std::string::npos) << option << "\n" << help.output;
    EXPECT_FALSE(fs::exists(Path("out.ply")));
}

}  // namespace
