// Hostile inputs through the programs: each case prepares its files, runs one program and expects one line
// of its output and its exit status; failures must leave no output file behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

using kelvane_test::Run_Shell;

// Both file helpers write below dir_, which comes from the base fixture, so emptying that folder
// is enough to reset everything a case has prepared.
class HostileInputTest : public kelvane_test::TempDirTest {
  protected:
    void Write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are flushed before
        // a program is started on the file. Binary mode and the string's own length keep NUL bytes
        // intact.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    void Image(const std::string& name, int w, int h) {
        cv::Mat img(h, w, CV_8UC1);
        // One running index covers the whole image because a newly created cv::Mat stores its rows
        // without gaps. The values stay within 0 to 250 and repeat every 251 pixels: pixel 7 gets
        // 259 % 251 = 8.
        for (int k = 0; k < w * h; ++k) img.data[k] = static_cast<unsigned char>((k * 37) % 251);
        cv::imwrite(Path(name), img);
    }
    // A scene of the named images, all with the identity pose, each the neighbour of all others.
    std::string Scene(const std::vector<std::string>& images,
                      const std::string& rotation = "1 0 0 0 1 0 0 0 1") {
        std::ostringstream s;
        s << images.size() << "\n\n";
        // The principal point 32 24 is the centre of a 64 x 48 image and is written whatever size
        // the named image has. The path is the full one from Path, so errors about an image quote
        // the full path too.
        for (const std::string& img : images) s << Path(img) << " " << rotation << " 0 0 0 100 100 32 24\n";
        s << "\n-1 1 -1 1 2 6\n\n";
        // Each row holds the image's index, the number of neighbours, then the neighbours. Three
        // images give "0 2 1 2", "1 2 0 2" and "2 2 0 1"; a single image gives "0 0". With no
        // images the loop is skipped, so size() - 1 is never evaluated at zero.
        for (size_t i = 0; i < images.size(); ++i) {
            s << i << " " << images.size() - 1;
            for (size_t j = 0; j < images.size(); ++j)
                if (j != i) s << " " << j;
            s << "\n";
        }
        return s.str();
    }
};

// A valid closed mesh with outward-facing corners. It fills the other mesh argument of
// Kelvane_eval, so the hostile file is the one that decides the result.
const char* kTetrahedron =
    "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 4\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

// Signature, IHDR of 1000000 x 1000000 grey pixels, a small IDAT and IEND, with their checksums.
const char kHugePng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x0f\x42\x40\x00\x0f\x42\x40"
    "\x08\x00\x00\x00\x00\x79\x06\x67\xa1\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x40\x05\x00"
    "\x00\x10\x00\x01\x39\xbd\x8f\x65\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

TEST_F(HostileInputTest, EachInputGetsItsLineAndStatusAndWritesNothingOnFailure) {
    const std::string bin = KELVANE_BIN_DIR;
    const std::string ply_header =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n";
    const std::string decode_error =
        ": the image cannot be decoded: the size in its header is beyond what the image library reads";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string command;  // run in the test's folder
        std::string line;     // expected in the output
        int status;
        std::string output;  // file that must exist after a success, or must not after a failure
    };
    // Running inside the folder lets commands use bare file names, and the messages then quote
    // "count.ply" rather than a temporary path.
    const std::string cd = "cd " + dir_.string() + " && ";
    // The setup functions only run in the loop below, after the folder has been emptied; building
    // the table writes no file. They capture by reference, so the strings above must outlive the
    // loop.
    const Case cases[] = {
        {"image whose header claims 2000000 x 1 pixels, through Kelvane_init",
         [&] {
             Write("wide.pgm", "P5\n2000000 1\n255\n" + std::string(64, '\x7f'));
             Write("wide.sfm", Scene({"wide.pgm"}));
         },
         bin + "/Kelvane_init wide.sfm out.ply", "Error: " + Path("wide.pgm") + decode_error, 1, "out.ply"},
        {"PNG whose header claims 1000000 x 1000000 pixels, through Kelvane_eval",
         [&] {
             // The length is given explicitly because the data contains NUL bytes: built from the
             // pointer alone, the string would end after the 8-byte signature. The - 1 drops the
             // terminator that the literal adds.
             Write("huge.png", std::string(kHugePng, sizeof(kHugePng) - 1));
             Write("huge.sfm", Scene({"huge.png"}));
             Write("tet.ply", kTetrahedron);
         },
         bin + "/Kelvane_eval tet.ply tet.ply --scene huge.sfm --samples 100",
         "Error: " + Path("huge.png") + decode_error, 1, ""},
        {"ASCII PLY list count of 2^63 - 1",
         [&] {
             // The count still fits a signed 64-bit integer, so parsing alone does not reject it;
             // the range of the declared uchar type does. Cut down to 8 bits it would pass as 255.
             Write("count.ply", ply_header + "9223372036854775807 0 1 2\n");
             Write("tet.ply", kTetrahedron);
         },
         bin + "/Kelvane_eval count.ply tet.ply --samples 100",
         "Error: count.ply: line 13: face 0: \"9223372036854775807\" is out of range for uchar", 1, ""},
        {"ASCII PLY vertex index of 2^63 - 1",
         [&] {
             // Here the list count 3 is valid and the index is at fault. Narrowed to 32 bits
             // without a check, 2^63 - 1 would become -1.
             Write("index.ply", ply_header + "3 0 9223372036854775807 2\n");
             Write("tet.ply", kTetrahedron);
         },
         bin + "/Kelvane_eval tet.ply index.ply --samples 100",
         "Error: index.ply: line 13: face 0: \"9223372036854775807\" is out of range for int", 1, ""},
        {"NVM quaternion (1e300, 1e300, 0, 0)",
         [&] {
             Image("a.png", 64, 48);
             Image("b.png", 64, 48);
             // Squaring 1e300 overflows a double, yet the direction is plain: normalized, the
             // quaternion is about (0.707, 0.707, 0, 0), a quarter turn about x with rows 1 0 0, 0
             // 0 -1, 0 1 0. The camera centre (0, 0, -5) then gives the translation -R * c = (0,
             // -5, 0), as the expected line shows.
             Write("q.nvm",
                   "NVM_V3\n\n2\na.png 1000 1e300 1e300 0 0 0 0 -5 0 0\nb.png 1000 1 0 0 0 0 0 -5 0 0\n\n"
                   "1\n0 0 0 128 128 128 2 0 0 1 2 1 0 3 4\n");
         },
         bin + "/Kelvane_import q.nvm q.sfm", "a.png 1 0 0 0 0 -1 0 1 0 0 -5 0 1000 1000 32 24", 0, "q.sfm"},
        {"plain point coordinate 1e39",
         [&] {
             Write("p.txt",
                   "2 2 2\n0 0 1 1\n1 1 2 2\n0 0 0 0 0 0 500 0 0\n0 0 0 0 0 0 500 0 0\n0 0 0\n0 1e39 0\n");
         },
         bin + "/Kelvane_import p.txt p.sfm",
         "Error: p.txt: line 7: the position of point 1 is out of range: \"1e39\"", 1, "p.sfm"},
        {"COLMAP point coordinate 1e39 with box type 1",
         [&] {
             Image("images/a.png", 64, 48);
             Image("images/b.png", 64, 48);
             Write("model/cameras.txt", "1 PINHOLE 64 48 100 100 32 24\n");
             Write("model/images.txt",
                   "1 1 0 0 0 0 0 5 1 a.png\n10 20 7\n2 1 0 0 0 1 0 5 1 b.png\n11 21 7\n");
             // The track names keypoint 0 of images 1 and 2, and both of those keypoints refer
             // back to point 7. The model is consistent apart from the coordinate, and the message
             // uses the point's id rather than its position.
             Write("model/points3D.txt", "7 0.5 1e39 0 255 0 0 0.5 1 0 2 0\n");
         },
         bin + "/Kelvane_import model c.sfm 1",
         "Error: model/points3D.txt: line 1: the position of point 7 is out of range: \"1e39\"", 1, "c.sfm"},
        {"scene rotation of zeros",
         [&] {
             Image("a.png", 64, 48);
             Write("zeros.sfm", Scene({"a.png"}, "0 0 0 0 0 0 0 0 0"));
         },
         bin + "/Kelvane_init zeros.sfm out.ply",
         "Error: zeros.sfm: camera line 1 does not hold a rotation: row 1 is not a unit vector", 1,
         "out.ply"},
        {"images of 1 x 1 pixels",
         [&] {
             for (const char* n : {"t0.png", "t1.png", "t2.png"}) Image(n, 1, 1);
             Write("tiny.sfm", Scene({"t0.png", "t1.png", "t2.png"}));
         },
         bin + "/Kelvane_init tiny.sfm out.ply", "Error: image 0 of 1 x 1 pixels is too small for matching",
         1, "out.ply"},
        {"images of 100000 x 1 pixels",
         [&] {
             // The width is ample, so the height of one pixel alone must cause the refusal. Unlike
             // the 2000000-pixel header above, this size can be decoded, and the error comes from
             // the later size check.
             for (const char* n : {"w0.png", "w1.png", "w2.png"}) Image(n, 100000, 1);
             Write("line.sfm", Scene({"w0.png", "w1.png", "w2.png"}));
         },
         bin + "/Kelvane_init line.sfm out.ply",
         "Error: image 0 of 100000 x 1 pixels is too small for matching", 1, "out.ply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share names such as out.ply and tet.ply. Without the wipe, a file left by
        // an earlier case could fail the check for absent output or stand in for a missing input.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.setup();
        const kelvane_test::ProgramResult r = Run_Shell(cd + c.command);
        EXPECT_EQ(r.status, c.status) << r.output;
        // An empty output name must not reach the path join, which would yield the folder itself.
        const std::string file = c.output.empty() ? "" : kelvane_test::Read_File((dir_ / c.output).string());
        // A success may print the line or write it into its output file.
        const bool found = r.output.find(c.line) != std::string::npos ||
                           (c.status == 0 && file.find(c.line) != std::string::npos);
        EXPECT_TRUE(found) << "expected: " << c.line << "\n" << r.output;
        // Cases without an output name, those that run Kelvane_eval, skip this check; for the
        // others the file must exist exactly when status 0 is expected.
        if (!c.output.empty()) {
            EXPECT_EQ(fs::exists(dir_ / c.output), c.status == 0);
        }
        // Finding the expected line does not rule out further messages, so this one is excluded
        // separately for every case.
        EXPECT_EQ(r.output.find("larger than the file can hold"), std::string::npos) << r.output;
    }
}

// A scene file read through a pipe, which cannot tell its size, gives what the same file gives.
TEST_F(HostileInputTest, SceneThroughAPipeGivesWhatTheFileGives) {
    const std::string bin = KELVANE_BIN_DIR;
    const std::string cd = "cd " + dir_.string() + " && ";
    // This has to stop the test on failure: without a scene, both runs below could fail alike and
    // the comparisons would still hold.
    ASSERT_EQ(
        Run_Shell(bin + "/Kelvane_synth --out " + Path("s") + " --views 3 --size 64x48 --points 100").status,
        0);
    const kelvane_test::ProgramResult file = Run_Shell(cd + bin + "/Kelvane_init s/scene.txt file.ply");
    // The shell reports the status of the last command in a pipeline, so pipe.status is that of
    // Kelvane_init, not of cat. Separate output names keep the two results apart.
    const kelvane_test::ProgramResult pipe =
        Run_Shell(cd + "cat s/scene.txt | " + bin + "/Kelvane_init /dev/stdin pipe.ply");
    // The statuses below are only compared with each other, so this line is what proves that the
    // piped scene was really read, with all 3 images.
    EXPECT_NE(pipe.output.find("loading /dev/stdin...\n3 images have been loaded\n"), std::string::npos)
        << pipe.output;
    EXPECT_EQ(pipe.status, file.status) << pipe.output;
    ASSERT_EQ(fs::exists(dir_ / "pipe.ply"), fs::exists(dir_ / "file.ply"));
    // The comparison is byte for byte, so it also relies on Kelvane_init giving identical output
    // for identical input from one run to the next.
    EXPECT_EQ(kelvane_test::Read_File((dir_ / "pipe.ply").string()),
              kelvane_test::Read_File((dir_ / "file.ply").string()));
}

}  // namespace
