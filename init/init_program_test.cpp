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

ProgramResult RunInit(const std::string& args) {
    return kelvane_test::Run_Program("Kelvane_init", args);
}

class InitProgramTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        cv::imwrite(Path("a.png"), cv::Mat(48, 64, CV_8UC1, cv::Scalar(100)));
    }
};

TEST_F(InitProgramTest, UsageMessageGivesStatusTwo) {
    for (const std::string args : {"", "only-one.txt", "a.txt b.ply --quality", "a.txt b.ply --quality=medium",
                                   "--quality high a.txt"}) {
        const ProgramResult r = RunInit(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.output, "Please specify the SFM file path and PLY output path... exit\n") << args;
    }
}

TEST_F(InitProgramTest, PrintsPathsAndDeviceIndex) {
    const ProgramResult r = RunInit(Path("absent.txt") + " " + Path("out.ply"));
    EXPECT_NE(r.output.find("PathSFM: " + Path("absent.txt") + "\nPathPLY: " + Path("out.ply") +
                            "\nCUDA_DEIVCE_INDEX 0\n\nSetting up CUDA device\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Device memory total: "), std::string::npos);
    EXPECT_NE(r.output.find("Device memory aviable: "), std::string::npos);
    EXPECT_NE(r.output.find(Path("absent.txt") + " cannot read\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(Path("out.ply")));
}

// A scene that does not load completely stops the program with status 1 before any stage runs.
TEST_F(InitProgramTest, BrokenScenesStopWithStatusOneAndNoMesh) {
    const std::string cam = Path("a.png") + " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n";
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
        std::ofstream(Path("scene.txt")) << c.text;
        const ProgramResult r = RunInit(Path("scene.txt") + " " + Path("out.ply"));
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.name << "\n" << r.output;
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
    std::ofstream(Path("scene.txt")) << "2\n"
                                     << Path("a.png") << " 1 0 0 0 1 0 0 0 1 0 0 0 100 100 32 24\n"
                                     << Path("b.png") << " 1 0 0 0 1 0 0 0 1 -0.1 0 0 100 100 32 24\n"
                                     << "-1 1 -1 1 2 4\n0 1 1\n1 1 0\n";
    const ProgramResult r = RunInit(Path("scene.txt") + " " + Path("out.ply"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error: too few points for a tetrahedralisation (0 points)"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(Path("out.ply")));
}

}  // namespace
