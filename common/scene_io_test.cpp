// The scene-file reader on its own (no image is decoded, the camera hook runs in file order and can stop
// the read) and the reading of one image or its size. The checks of the file's content are exercised
// through Load_Scene in scene_test.cpp. Then the writer, Save_Scene.
#include "common/scene_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_address_space.h"
#include "common/test_cameras.h"
#include "common/test_support.h"

namespace {

// Identity rotation and t = (0.5, -0.25, 2), so the line passes the reader's checks unless fx
// spoils it. fx is text rather than a number, which lets a test pass "0" and have the line
// refused. The line ends with a newline, so several can be joined with + into one scene text.
std::string Camera_Line(const std::string& image, const std::string& fx = "1000") {
    return image + " 1 0 0 0 1 0 0 0 1 0.5 -0.25 2 " + fx + " 1000 320 240\n";
}

// The reader reports twice, by printing and by its return value; keeping both lets a test compare
// the exact output as well as the message.
struct ReadResult {
    Status status;
    std::string output;
};

// Runs the reader on text held in memory under the name "s.sfm", which then stands in the error
// lines. The capture is opened and closed in here, and GoogleTest allows one stdout capture at a
// time, so a test must not hold a capture of its own around this call.
ReadResult Read(Scene& scene, const std::string& text, const SceneCameraHook& hook = nullptr) {
    std::istringstream in(text);
    testing::internal::CaptureStdout();
    ReadResult r;
    r.status = Read_Scene_File(scene, in, "s.sfm", hook);
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

// The box is given per axis, so "-1 1 -2 2 3 6" becomes the corners (-1, -2, 3) and (1, 2, 6). In
// the neighbour lines, "0 2 1 2" reads as image 0 with two neighbours, 1 and 2, while "2 0" leaves
// an empty list for image 2 rather than no list.
TEST(ReadSceneFile, ReadsEverythingButThePixels) {
    // The images do not exist: the reader does not look at them.
    const std::string text = "3\n" + Camera_Line("none/a.png") + Camera_Line("none/b.png", "900") +
                             Camera_Line("none/c.png") + "-1 1 -2 2 3 6\n0 2 1 2\n1 1 0\n2 0\n";
    Scene scene;
    scene.imgList.resize(5);  // stale images of an earlier scene are dropped
    const ReadResult r = Read(scene, text);
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(r.output, "3 images have been loaded\nBounding Box: -1 1 -2 2 3 6\n");
    EXPECT_TRUE(scene.imgList.empty());
    EXPECT_EQ(scene.paths, (std::vector<std::string>{"none/a.png", "none/b.png", "none/c.png"}));
    ASSERT_EQ(scene.cameraList.size(), 3u);
    // Only b.png was written with fx 900, so finding it at index 1 shows that the cameras keep the
    // order of the file.
    EXPECT_EQ(scene.cameraList[1].fx, 900.0);
    EXPECT_EQ(scene.cameraList[2].t[1], -0.25);
    EXPECT_EQ(scene.BoundingBox, (Box3{{-1, -2, 3}, {1, 2, 6}}));
    EXPECT_EQ(scene.image_neighbors, (std::vector<std::vector<int>>{{1, 2}, {0}, {}}));
}

TEST(ReadSceneFile, HookRunsAfterEachCheckedCameraAndItsFailureStopsTheRead) {
    // The fx of 0 on the third camera is the only fault: the box and the neighbour lines are well
    // formed, so a failure can only come from that line or from the hook.
    const std::string text = "3\n" + Camera_Line("a.png") + Camera_Line("b.png") + Camera_Line("c.png", "0") +
                             "0 1 0 1 0 1\n0 0\n1 0\n2 0\n";
    // Every camera in order, up to the one whose line fails its checks: the hook never sees it.
    {
        Scene scene;
        std::vector<std::string> seen;
        const ReadResult r = Read(scene, text, [&](std::size_t i) {
            seen.push_back(scene.paths[i]);
            // The lists grow as the lines are read. While the hook runs for camera i they end at
            // i, so a hook may use paths[i] and cameraList[i] but nothing beyond them.
            EXPECT_EQ(scene.cameraList.size(), i + 1);
            return Status::Ok();
        });
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.output, "Error: s.sfm: camera line 3 has a focal length that is not positive\n");
        EXPECT_EQ(seen, (std::vector<std::string>{"a.png", "b.png"}));
    }
    // A failing hook stops the read at its camera: the faulty line after it is not reached.
    {
        Scene scene;
        const ReadResult r = Read(scene, text, [](std::size_t i) {
            return i == 1 ? Status::Error("Error: stop at 1") : Status::Ok();
        });
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.status.message, "Error: stop at 1");
        // The reader hands the hook's failure back without printing it. This hook prints nothing,
        // so the output stays empty; a hook that wants its line shown has to print it.
        EXPECT_EQ(r.output, "");
        // Camera 1 was stored before the hook refused it, so two paths remain and the third line
        // was never reached.
        EXPECT_EQ(scene.paths.size(), 2u);
    }
}

// Adds nothing to the temporary folder fixture; it only gives the image tests a suite name of
// their own.
class SceneImageTest : public kelvane_test::TempDirTest {};

TEST_F(SceneImageTest, LoadsGreyOrFailsWithItsLine) {
    // Three channels on purpose: the CV_8UC1 check below then shows a conversion to grey and not
    // just a copy of the file's format.
    cv::imwrite(Path("colour.png"), cv::Mat(5, 7, CV_8UC3, cv::Scalar(10, 20, 30)));
    std::ofstream(Path("text.png")) << "not an image";
    cv::Mat img;
    testing::internal::CaptureStdout();
    const Status ok = Load_Scene_Image(Path("colour.png"), img);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(ok) << ok.message;
    EXPECT_EQ(img.type(), CV_8UC1);
    // cv::Mat takes rows then columns while cv::Size takes width then height, so the 5 x 7 matrix
    // has the size (7, 5).
    EXPECT_EQ(img.size(), cv::Size(7, 5));

    // The loader's line, then why.
    for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
             {"text.png", "it is not an image that can be read"}, {"absent.png", "No such file or directory"}}) {
        testing::internal::CaptureStdout();
        // On the first pass img still holds the picture decoded above, so the check that it is
        // empty shows that a failed load clears the previous content.
        const Status st = Load_Scene_Image(Path(name), img);
        const std::string line = "Error: " + Path(name) + ": " + why;
        // Two lines are printed, the short one and the one with the reason, but the status carries
        // only the second.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: fail to load " + Path(name) + "\n" + line + "\n");
        EXPECT_EQ(st.message, line);
        EXPECT_TRUE(img.empty()) << name;
    }
    // A relative path is opened in the working folder, which the line names.
    testing::internal::CaptureStdout();
    // The name is passed without Path(), which makes it relative. The test relies on the working
    // folder holding no file of that name.
    const Status relative = Load_Scene_Image("kelvane-no-such-image.png", img);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(relative.message, "Error: kelvane-no-such-image.png: No such file or directory; image paths of the "
                                "scene file are opened relative to the working folder " +
                                    std::filesystem::current_path().string());
}

TEST_F(SceneImageTest, SizeComesFromTheHeaderOrADecodeWithTheLoadersLines) {
    // The two images differ in size and neither is square, so a swap of width and height, or a
    // size left over from the other file, would show.
    cv::imwrite(Path("a.png"), cv::Mat(5, 7, CV_8UC1, cv::Scalar(3)));
    cv::imwrite(Path("b.jpg"), cv::Mat(9, 16, CV_8UC3, cv::Scalar(3, 4, 5)));  // no header reading: decoded
    std::ofstream(Path("text.png")) << "not an image";
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, cv::Size>>{{"a.png", {7, 5}}, {"b.jpg", {16, 9}}}) {
        cv::Size size;
        testing::internal::CaptureStdout();
        const Status st = Read_Scene_Image_Size(Path(name), size);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(st) << st.message;
        EXPECT_EQ(size, expected) << name;
    }
    for (const std::string name : {"text.png", "absent.png"}) {
        cv::Size size;
        testing::internal::CaptureStdout();
        const Status st = Read_Scene_Image_Size(Path(name), size);
        // The returned message is built into the expected output, which ties the second printed
        // line to the status whatever the reason says.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Error: fail to load " + Path(name) + "\n" + st.message + "\n");
        // rfind with position 0 can match only at the start, so this is a prefix test; the reason
        // after the path is left open.
        EXPECT_EQ(st.message.rfind("Error: " + Path(name) + ": ", 0), 0u) << st.message;
    }
}

// Save_Scene: a temporary folder per test and small files and images.
namespace fs = std::filesystem;

using kelvane_test::TempDir;

// A failed ASSERT returns only from this helper, not from the test that called it, and it needs a
// function that returns void. Binary mode keeps the bytes as given.
void Write_Text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string Read_Text(const std::string& path) {
    return kelvane_test::Read_File(path);
}

// Takes width before height, the reverse of the cv::Mat constructor. The grey values vary with row
// and column, for example 1 * 7 + 2 * 3 = 13 at row 1, column 2.
void Write_Image(const std::string& path, int w, int h) {
    cv::Mat img(h, w, CV_8UC1);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            img.at<unsigned char>(r, c) = static_cast<unsigned char>((r * 7 + c * 3) % 256);
    ASSERT_TRUE(cv::imwrite(path, img)) << path;
}

// A directory iterator gives its entries in no fixed order, so the names are sorted before they
// are compared with a literal list. Leftover temporary files appear here as extra names.
std::vector<std::string> List_Folder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using kelvane_test::Camera_At;

// A scene that Save_Scene accepts, with values picked to show up in the text: many digits,
// fractions, a negative zero, and fx different from fy. The images need not exist for saving. The
// save tests start from it and change what they need.
Scene Two_Camera_Scene(const std::string& a, const std::string& b) {
    Scene scene;
    scene.paths = {a, b};
    scene.cameraList = {Camera_At(1000.123456, 1000.123456, 320, 240, {0, 0, -2.5}),
                        Camera_At(512.5, 512.5, 31.75, 23.875, {1, 2, 3})};
    // Negative zero must come out as plain "0", as the expected text of the first save test has
    // it.
    scene.cameraList[0].t[1] = -0.0;
    scene.cameraList[1].fy = 600;
    // With this entry the matrix is no longer a rotation: rows 1 and 2 have the dot product 0.123.
    // The writer takes it, but the reader would refuse it, so a test that loads the scene back
    // must replace R first.
    scene.cameraList[1].R[1] = 0.123456789;
    scene.image_neighbors = {{1}, {0}};
    scene.BoundingBox = {{-1, -2, -3}, {1, 2.5f, 3}};
    return scene;
}

// Every double keeps its 17 significant digits; a box held in floats is written as the shortest text that
// reads back as the same float.
TEST(SaveScene, WritesTheLoaderLayoutWithEveryDigit) {
    TempDir dir;
    const std::string path = dir / "scene.sfm";
    testing::internal::CaptureStdout();
    const Status st = Save_Scene(Two_Camera_Scene("img/a.png", "img/b.png"), path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "save " + path + "...\n");
    ASSERT_TRUE(st) << st.message;
    // The corners are regrouped by axis on the way out: (-1, -2, -3) and (1, 2.5, 3) become "-1 1
    // -2 2.5 -3 3". The whole text is compared, so any change to spacing or blank lines in the
    // writer fails here.
    EXPECT_EQ(Read_Text(path),
              "2\n\n"
              "img/a.png 1 0 0 0 1 0 0 0 1 0 0 2.5 1000.123456 1000.123456 320 240\n"
              "img/b.png 1 0.123456789 0 0 1 0 0 0 1 -1 -2 -3 512.5 600 31.75 23.875\n"
              "\n"
              "-1 1 -2 2.5 -3 3\n"
              "\n"
              "0 1 1\n"
              "1 1 0\n");
    EXPECT_EQ(List_Folder(dir.path()), (std::vector<std::string>{"scene.sfm"}));  // no temporary left
}

TEST(SaveScene, LoadSceneReadsBackWhatWasWritten) {
    TempDir dir;
    Write_Image(dir / "a.png", 8, 6);
    Write_Image(dir / "b.png", 8, 6);
    // The paths include the temporary folder because Load_Scene opens the images, and bare names
    // would be looked up in the working folder.
    Scene saved = Two_Camera_Scene(dir / "a.png", dir / "b.png");
    // The loader accepts rotations only: camera 1 turns by 0.5 rad about z, entries of many digits.
    const double c = std::cos(0.5), s = std::sin(0.5);
    // Stored row by row. All nine entries are replaced, which also removes the 0.123456789 that
    // would make the loader refuse camera 1.
    const double turn[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    std::copy(turn, turn + 9, saved.cameraList[1].R);
    const std::string path = dir / "scene.sfm";
    // A file already at the target makes the save replace it; had the old text survived, the load
    // below would fail on the image count.
    Write_Text(path, "an older scene file");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Save_Scene(saved, path));
    Scene loaded;
    const Status st = Load_Scene(loaded, path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(loaded.paths, saved.paths);
    EXPECT_EQ(loaded.image_neighbors, saved.image_neighbors);
    EXPECT_EQ(loaded.BoundingBox, saved.BoundingBox);
    for (size_t i = 0; i < 2; ++i) {
        const Camera& a = saved.cameraList[i];
        const Camera& b = loaded.cameraList[i];
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(a.R[k], b.R[k], 5e-7) << i;
        // The tolerance is relative for large values and has a floor for small ones: 1.5e-5 for t
        // = 3, but 5e-6 for t = 0, where a purely relative bound would demand equality.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.t[k], b.t[k], 5e-6 * std::max(1.0, std::fabs(a.t[k]))) << i;
        EXPECT_NEAR(a.fx, b.fx, 5e-6 * a.fx);
        EXPECT_NEAR(a.fy, b.fy, 5e-6 * a.fy);
        EXPECT_NEAR(a.cx, b.cx, 5e-6 * a.cx);
        EXPECT_NEAR(a.cy, b.cy, 5e-6 * a.cy);
    }
}

// Each case breaks one thing in a scene that otherwise saves, so the message can be traced to that
// change. A new check in Save_Scene should get a row here.
TEST(SaveScene, RefusesScenesThatWouldNotLoadBack) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert.
        void (*spoil)(Scene&);
        std::string expected;
    };
    const Case cases[] = {
        {"white space in a path", [](Scene& s) { s.paths[1] = "my images/b.png"; },
         "image 1: the path \"my images/b.png\" is empty or holds white space"},
        {"empty path", [](Scene& s) { s.paths[0].clear(); }, "image 0: the path \"\" is empty"},
        {"not finite", [](Scene& s) { s.cameraList[1].t[2] = NAN; },
         "camera 1 holds a value that is not finite"},
        {"zero focal length", [](Scene& s) { s.cameraList[0].fy = 0; },
         "camera 0 has a focal length that is not positive"},
        {"neighbour out of range", [](Scene& s) { s.image_neighbors[0] = {2}; },
         "image 0 has the invalid neighbour 2"},
        {"short neighbour lists", [](Scene& s) { s.image_neighbors.pop_back(); },
         "the scene holds 2 paths, 2 cameras and 1 neighbour lists"},
        {"infinite box", [](Scene& s) { s.BoundingBox.max.y = INFINITY; }, "the bounding box holds a value"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so a file left behind by one cannot be blamed on another.
        TempDir dir;
        Scene scene = Two_Camera_Scene("a.png", "b.png");
        c.spoil(scene);
        testing::internal::CaptureStdout();
        const Status st = Save_Scene(scene, dir / "scene.sfm");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st) << c.name;
        // expected may be just the beginning of the reason, as in "the path \"\" is empty", so the
        // message is searched and not compared whole.
        EXPECT_TRUE(Contains(st.message, "Error: " + (dir / "scene.sfm") + ": " + c.expected)) << st.message;
        EXPECT_TRUE(Contains(out, st.message)) << c.name;
        // A refused scene leaves neither an output file nor a temporary one.
        EXPECT_TRUE(List_Folder(dir.path()).empty()) << c.name;
    }
}

TEST(SaveScene, UnwritableOutputCannotSave) {
    TempDir dir;
    // The folder "missing" is not created here, and the save does not create it either: it fails
    // when opening its temporary file.
    const std::string path = dir / "missing/scene.sfm";
    testing::internal::CaptureStdout();
    const Status st = Save_Scene(Two_Camera_Scene("a.png", "b.png"), path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "save " + path + "...\n" + path + " cannot save\n" + st.message + "\n");
    EXPECT_EQ(st.message, "Error: cannot save " + path +
                              ": cannot open a temporary file in the output folder: No such file or directory");
    // A folder in the way of the output: the temporary file is removed again.
    fs::create_directories(dir / "taken.sfm");
    // A file cannot be renamed over a folder, so this save fails at a later step than the one
    // above, when a temporary file may already exist.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Save_Scene(Two_Camera_Scene("a.png", "b.png"), dir / "taken.sfm"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(List_Folder(dir.path()), (std::vector<std::string>{"taken.sfm"}));
}

// No memory left for the file's buffers: the save fails with its line, the previous file stays and no
// temporary is left.
TEST(SaveScene, OutOfMemoryCannotSaveAndKeepsThePreviousFile) {
    if (!kelvane_test::kAddressSpaceLimitWorks) GTEST_SKIP() << "no address-space limit in this build";
    TempDir dir;
    const std::string path = dir / "scene.sfm";
    const Scene scene = Two_Camera_Scene("a.png", "b.png");
    testing::internal::CaptureStdout();
    // A first save with memory available provides the previous file and shows that the scene
    // itself is acceptable.
    ASSERT_TRUE(Save_Scene(scene, path));
    testing::internal::GetCapturedStdout();
    const std::string before = kelvane_test::Read_File(path);
    testing::internal::CaptureStdout();
    const auto call = kelvane_test::Call_Without_Memory<Status>([&] { return Save_Scene(scene, path); });
    const std::string out = testing::internal::GetCapturedStdout();
    // Checked first, because without the limit in force the checks below would say nothing about
    // running out of memory.
    ASSERT_TRUE(call.limited);
    EXPECT_FALSE(call.escaped);
    EXPECT_FALSE(call.result);
    EXPECT_EQ(out, "save " + path + "...\n" + path + " cannot save\nError: cannot save " + path +
                       ": not enough memory\n");
    EXPECT_EQ(kelvane_test::Read_File(path), before);
    EXPECT_EQ(List_Folder(dir.path()), (std::vector<std::string>{"scene.sfm"}));
}

}  // namespace
