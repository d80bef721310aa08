// End-to-end checks of the Kelvane_init program: command line, exit status, refusal of broken scenes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

using kelvane_test::ProgramResult;

// The arguments travel as one string, so a test puts the separating spaces between them itself.
ProgramResult RunInit(const std::string& args) {
    return kelvane_test::Run_Program("Kelvane_init", args);
}

// Gives each test a scratch folder holding one image, a.png. Scene files are not part of the
// fixture: each test that needs one writes it.
class InitProgramTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        // The base class goes first, because the image below is written to a path that it
        // supplies.
        TempDirTest::SetUp();
        // cv::Mat takes rows before columns, so the image is 64 wide and 48 high; the 32 24 ending
        // the camera lines below is its centre. One grey level throughout leaves nothing to match.
        cv::imwrite(Path("a.png"), cv::Mat(48, 64, CV_8UC1, cv::Scalar(100)));
    }
};

TEST_F(InitProgramTest, UsageMessageGivesStatusTwo) {
    // In "--quality high a.txt" the word high is taken as the option's value, so only one path is
    // left and the usage line is due.
    for (const std::string args : {"", "only-one.txt", "a.txt b.ply --quality",
                                   "a.txt b.ply --quality=medium", "--quality high a.txt",
                                   "a.txt b.ply --neighbours", "a.txt b.ply --neighbours=far"}) {
        const ProgramResult r = RunInit(args);
        EXPECT_EQ(r.status, 2) << args;
        // The whole output is compared, so nothing may be printed before the command line has been
        // accepted.
        EXPECT_EQ(r.output, "Please specify the SFM file path and PLY output path... exit\n") << args;
    }
}

TEST_F(InitProgramTest, PrintsPathsAndDeviceIndex) {
    const ProgramResult r = RunInit(Path("absent.txt") + " " + Path("out.ply"));
    // One continuous string is searched, so these lines must follow each other with nothing in
    // between. The index is 0 because no third argument was given.
    EXPECT_NE(r.output.find("PathSFM: " + Path("absent.txt") + "\nPathPLY: " + Path("out.ply") +
                            "\nCUDA_DEIVCE_INDEX 0\n\nSetting up CUDA device\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Device memory total: "), std::string::npos);
    EXPECT_NE(r.output.find("Device memory aviable: "), std::string::npos);
    // The missing scene is reported after the device lines, so the run gets past its header and
    // then ends with status 1.
    EXPECT_NE(r.output.find(Path("absent.txt") + " cannot read\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(Path("out.ply")));
}

// A scene that does not load completely stops the program with status 1 before any stage runs.
TEST_F(InitProgramTest, BrokenScenesStopWithStatusOneAndNoMesh) {
    // A well-formed camera line: the image path and 16 numbers. The cases that need a faulty
    // camera spell out their own line instead.
    const std::string cam = Path("a.png") + " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n";
    // Each text breaks one thing; "short file", for example, announces 2 images but has a single
    // camera line. The expected text is searched for anywhere in the output, so a fragment such as
    // "focal length" is enough.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"missing image",
         "1\n" + Path("none.png") + " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n0 1 0 1 0 1\n0 0\n",
         "Error: fail to load " + Path("none.png")},
        {"short file", "2\n" + cam, "Error: " + Path("scene.txt") + ": "},
        {"negative count", "-1\n", "Error: " + Path("scene.txt") + ": negative image count"},
        {"zero focal length",
         "1\n" + Path("a.png") + " 1 0 0 0 1 0 0 0 1 0 0 0 0 100 32 24\n0 1 0 1 0 1\n0 0\n", "focal length"},
        {"malformed box", "1\n" + cam + "0 1 zero 1 0 1\n0 0\n", "bounding box"},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program opens it. Opening it truncates the previous case's scene.
        std::ofstream(Path("scene.txt")) << c.text;
        const ProgramResult r = RunInit(Path("scene.txt") + " " + Path("out.ply"));
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.name << "\n" << r.output;
        // Neither the line that ends loading nor a stage's timing may appear, which shows that the
        // run stopped inside the loader.
        EXPECT_EQ(r.output.find("images have been loaded"), std::string::npos) << c.name;
        EXPECT_EQ(r.output.find("running time"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(Path("out.ply"))) << c.name;
    }
}

}  // namespace

namespace {

// Two textureless views match nowhere: no point, no tetrahedralisation, no mesh, and a failure status.
TEST_F(InitProgramTest, SceneWithoutPointsFailsWithoutAMesh) {
    cv::imwrite(Path("b.png"), cv::Mat(48, 64, CV_8UC1, cv::Scalar(100)));
    // The two cameras differ only in the -0.1, and the last two lines make each image the other's
    // neighbour. The scene itself loads, so the failure has to come from the images.
    std::ofstream(Path("scene.txt")) << "2\n"
                                     << Path("a.png") << " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n"
                                     << Path("b.png") << " 1 0 0 0 1 0 0 0 1 -0.1 0 0 100 100 32 24\n"
                                     << "-1 1 -1 1 2 4\n0 1 1\n1 1 0\n";
    const ProgramResult r = RunInit(Path("scene.txt") + " " + Path("out.ply"));
    EXPECT_EQ(r.status, 1) << r.output;
    // The count in the message matters: 0 points shows that the stereo ran and found nothing.
    EXPECT_NE(r.output.find("Error: too few points for a tetrahedralisation (0 points)"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(Path("out.ply")));

    // The same with the nearest views in place of the file's lists: one line says so, the rest is the same.
    const ProgramResult nearest = RunInit(Path("scene.txt") + " " + Path("out.ply") + " --neighbours nearest");
    EXPECT_EQ(nearest.status, 1) << nearest.output;
    // With two images each has just one other view, hence the count of 1.
    EXPECT_NE(nearest.output.find("neighbour lists: the scene file's lists are replaced by each image's 1 nearest "
                                  "views by angle around the box centre\n"),
              std::string::npos)
        << nearest.output;
    // This looks at the first run again: without the option the replacement line must not be
    // printed.
    EXPECT_EQ(r.output.find("neighbour lists:"), std::string::npos) << r.output;
}

}  // namespace

namespace {

// The user mistakes with the paths: the line that says what failed and why is the last one, status 1,
// nothing written; a wrong output is found before the scene is read.
TEST_F(InitProgramTest, WrongPathsEndWithTheirErrorLineAndWriteNothing) {
    // This scene is sound, so in the cases that use it only the output or points path can be at
    // fault.
    std::ofstream(Path("scene.txt")) << "1\n"
                                     << Path("a.png")
                                     << " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n0 1 0 1 0 1\n0 0\n";
    std::ofstream(Path("relative.txt"))
        << "1\nkelvane-no-such-image.png 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n"
           "0 1 0 1 0 1\n0 0\n";
    fs::create_directories(Path("folder.ply"));
    // 304 characters in a single name, above the 255 that common Linux file systems allow.
    const std::string long_name = Path(std::string(300, 'n') + ".ply");
    const std::string scene = Path("scene.txt") + " ";
    // The field last holds the beginning of the expected final line, since some messages go on
    // with text such as the working folder. output_check marks the cases that must fail before the
    // scene is read.
    const struct {
        const char* name;
        std::string args;
        std::string last;
        bool output_check;
    } cases[] = {
        {"output folder missing", scene + Path("absent/out.ply"),
         "Error: cannot write the mesh " + Path("absent/out.ply") + ": the folder " + Path("absent") +
             " does not exist; create it first",
         true},
        {"output is a folder", scene + Path("folder.ply"),
         "Error: " + Path("folder.ply") +
             ": the output is a folder, not a regular file; only regular files are written",
         true},
        {"output name too long", scene + long_name,
         "Error: cannot write the mesh " + long_name + ": File name too long; choose a shorter name", true},
        {"points folder missing", scene + Path("out.ply") + " --points " + Path("absent/points.ply"),
         "Error: cannot write the points " + Path("absent/points.ply") + ": the folder " + Path("absent") +
             " does not exist",
         true},
        {"scene missing", Path("absent.txt") + " " + Path("out.ply"),
         "Error: cannot read the scene file " + Path("absent.txt") + ": No such file or directory", false},
        {"image missing", Path("relative.txt") + " " + Path("out.ply"),
         "Error: kelvane-no-such-image.png: No such file or directory; image paths of the scene file are "
         "opened "
         "relative to the working folder ",
         false},
    };
    for (const auto& c : cases) {
        const ProgramResult r = RunInit(c.args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        // Stops the test here on a shorter output, because size() - 2 below is unsigned and would
        // wrap around.
        ASSERT_GE(r.output.size(), 2u) << c.name;
        // The search starts before the final newline. For "a\nbc\n", size 5, it starts at index 3,
        // finds the newline at 1 and yields "bc\n". With no earlier newline, npos + 1 wraps to 0
        // and the whole output is taken.
        const std::string last = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
        // Searching backwards from position 0 can match only there, so this tests that the line
        // starts with the expected text.
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("running dense"), std::string::npos) << c.name;
        if (c.output_check) {
            EXPECT_EQ(r.output.find("loading "), std::string::npos) << c.name;
        }
        EXPECT_FALSE(fs::exists(Path("out.ply"))) << c.name;
        // The missing folder must not be created on the way to the error.
        EXPECT_FALSE(fs::exists(Path("absent"))) << c.name;
        EXPECT_TRUE(fs::is_empty(Path("folder.ply"))) << c.name;
    }
}

// Device indices that are not whole numbers in the range of int, unknown options and extra arguments give
// the usage line and status 2; --help lists the options.
TEST_F(InitProgramTest, JunkNumbersUnknownOptionsAndExtraArgumentsGiveTheUsageLine) {
    // Neither file is created here: the usage line has to come from the arguments alone, as a run
    // that started would end with status 1.
    const std::string paths = Path("scene.txt") + " " + Path("out.ply");
    // Each entry brings its own leading space. 4294967296 is 2 to the power 32, which would turn
    // into a plausible 0 if it were cut to 32 bits; " 0 extra" has a valid index but one argument
    // too many.
    for (const std::string more :
         {" abc", " ''", " 2.5", " 1e0", " 4294967296", " 0 extra", " --fast", " --threads 0",
          " --threads=-2", " --points", " --points ''", " --binary=yes"}) {
        const ProgramResult r = RunInit(paths + more);
        EXPECT_EQ(r.status, 2) << more;
        EXPECT_EQ(r.output, "Please specify the SFM file path and PLY output path... exit\n") << more;
    }
    // The paths are acceptable here, so this also checks that --help wins over a run.
    const ProgramResult help = RunInit(paths + " --help");
    EXPECT_EQ(help.status, 0);
    // The two leading spaces tie the match to the indented option list of the help text.
    for (const std::string option : {"--quality", "--neighbours", "--threads N", "--binary", "--points FILE.ply", "--help"})
        EXPECT_NE(help.output.find("  " + option), std::string::npos) << option << "\n" << help.output;
    EXPECT_FALSE(fs::exists(Path("out.ply")));
}

}  // namespace
