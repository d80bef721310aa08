// End-to-end checks of the Kelvane_import program: command line, exit status, refused inputs, and the
// generator's sparse files imported back to its true cameras.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/scene.h"
#include "import/import_test_util.h"

namespace {

using import_test::Contains;
namespace fs = std::filesystem;
using import_test::List_Folder;
using import_test::Read_Text;
using import_test::RunResult;
using import_test::TempDir;
using import_test::Write_Image;
using import_test::Write_Text;

// The working folder matters because relative output names, and the image names of NVM and Bundler
// models, are resolved against it.
RunResult Import(const std::string& cwd, const std::string& args) {
    return import_test::Run_Program("Kelvane_import", cwd, args);
}

// Two 64 x 48 images seen by a small NVM model with absolute image paths.
std::string Small_Nvm(const TempDir& dir) {
    // Both images have to exist on disk, since the import opens each one it finds named in the
    // model.
    Write_Image(dir / "a.png", 64, 48);
    Write_Image(dir / "b.png", 64, 48);
    // After each name come the focal length 100, the quaternion 1 0 0 0, the centre and two
    // trailing zeros. The centres are (0, 0, -5) and (0.2, 0, -5). The first point is observed by
    // cameras 0 and 1, the second by camera 0 alone.
    Write_Text(dir / "model.nvm", "NVM_V3\n2\n" + (dir / "a.png") + " 100 1 0 0 0 0 0 -5 0 0\n" +
                                      (dir / "b.png") +
                                      " 100 1 0 0 0 0.2 0 -5 0 0\n2\n0 0 0 1 2 3 2 0 0 0 0 1 0 0 0\n"
                                      "0.1 0.1 0 1 2 3 1 0 0 0 0\n");
    return dir / "model.nvm";
}

TEST(ImportProgram, UsageMessageGivesStatusTwo) {
    TempDir dir;
    // No argument, one argument and five arguments lie just outside the accepted range of two to
    // four.
    for (const std::string args : {"", "only-input.nvm", "a b 0 d e"}) {
        const RunResult r = Import(dir.path().string(), args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(Contains(r.output, "Usage: Kelvane_import <input> <output> [type [image-folder]]"))
            << args;
    }
    // rfind with start position 0 can match only at the very beginning, so this checks that the
    // message opens the output.
    EXPECT_EQ(
        Import(dir.path().string(), "").output.rfind("Please specify the input and output path... exit\n", 0),
        0u);
    // Asking for help is not an error, hence status 0 where a wrong argument count gives 2.
    const RunResult help = Import(dir.path().string(), "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.output, "image-folder  COLMAP models only"));
}

TEST(ImportProgram, CompletedImportWritesALoadableScene) {
    TempDir dir;
    // The model lists absolute image paths, so they resolve from any working folder, while out.sfm
    // is relative and lands in dir.
    const std::string nvm = Small_Nvm(dir);
    // A type that is not a number behaves like 0, with a warning; an image folder is for COLMAP only.
    const RunResult r = Import(dir.path().string(), nvm + " out.sfm abc " + (dir / "elsewhere"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        Contains(r.output, "Warning: the bounding-box type \"abc\" is not a number; type 0 is used\n"));
    EXPECT_TRUE(Contains(r.output, "\tTYPE_BoundingBox 0 ...\n"));
    EXPECT_TRUE(Contains(
        r.output, "Warning: the image folder " + (dir / "elsewhere") + " applies to COLMAP models only"));
    EXPECT_TRUE(Contains(r.output, "save out.sfm...\n"));
    Scene scene;
    // Capturing standard output keeps whatever Load_Scene prints out of the test log; the captured
    // text is dropped.
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, dir / "out.sfm");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(scene.paths, (std::vector<std::string>{dir / "a.png", dir / "b.png"}));
    // With the identity rotation t = -R C, so the centre x of 0.2 in the model becomes exactly
    // -0.2.
    EXPECT_EQ(scene.cameraList[1].t[0], -0.2);  // the value read, to the last digit
    // NVM gives no principal point, so the import takes the image centre: 64 / 2 = 32.
    EXPECT_EQ(scene.cameraList[1].cx, 32.0);
}

TEST(ImportProgram, FailuresGiveStatusOneAndLeaveNoSceneFile) {
    // The rest of a camera line after the image name: focal length 100, identity quaternion,
    // centre (0, 0, -5). The cases below append it to a path to get a valid camera.
    const std::string cam = " 100 1 0 0 0 0 0 -5 0 0\n";
    struct Case {
        const char* name;
        std::string file;
        std::string text;  // "@" stands for the folder
        std::string type;
        std::string expected;
    };
    const Case cases[] = {
        {"truncated", "m.nvm", "NVM_V3\n2\n@/a.png" + cam + "@/b.png 100 1 0 0", "0",
         ": line 4: the file ends where the rotation of camera 1 was expected (truncated file?)"},
        {"absurd count", "m.nvm", "NVM_V3\n2\n@/a.png" + cam + "@/b.png" + cam + "1000000\n0 0 0 0 0 0 0\n",
         "0", "the point count 1000000 is larger than the file could hold"},
        {"not a number", "m.nvm", "NVM_V3\n2\n@/a.png" + cam + "@/b.png" + cam + "1\n0 0 zero 0 0 0 0\n", "0",
         "the position of point 0 is not a valid number: \"zero\""},
        {"camera out of range", "m.nvm",
         "NVM_V3\n2\n@/a.png" + cam + "@/b.png" + cam + "1\n0 0 0 0 0 0 1 3 0 0 0\n", "0",
         "names camera 3, but the file holds 2 cameras"},
        {"plain format", "m.txt", "2 1 0\n0 0 0 0 0 0 500 0 0\n0 0 0 0 0 0 500 0 0\n1 2 3\n", "0",
         ": the plain format carries no image names; use NVM, Bundler or a COLMAP model"},
        {"missing image", "m.nvm", "NVM_V3\n2\n@/a.png" + cam + "@/c.png" + cam + "1\n0 0 0 0 0 0 0\n", "0",
         "Error: fail to load @/c.png"},
        {"no point in every image", "m.nvm",
         "NVM_V3\n2\n@/a.png" + cam + "@/b.png" + cam + "1\n9 9 9 0 0 0 0\n", "1",
         "Error: no sparse point is seen by every camera; use type 0"},
    };
    // Each case gets a fresh folder, so the listing at the end shows just what this one run left
    // behind.
    for (const Case& c : cases) {
        TempDir dir;
        Write_Image(dir / "a.png", 64, 48);
        Write_Image(dir / "b.png", 64, 48);
        auto fill = [&](std::string s) {
            // Each pass replaces the first remaining '@', so the folder path itself must not hold
            // that character or the loop would find it again.
            for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path().string());
            return s;
        };
        Write_Text(dir / c.file, fill(c.text));
        const RunResult r = Import(dir.path().string(), (dir / c.file) + " out.sfm " + c.type);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        // The appended line break makes the expected text end its line, so a message with extra
        // words after it does not pass.
        EXPECT_TRUE(Contains(r.output, fill(c.expected) + "\n")) << c.name << "\n" << r.output;
        // Comparing the whole listing catches a temporary file left beside the output as well as
        // out.sfm itself.
        EXPECT_EQ(List_Folder(dir.path()), (std::vector<std::string>{"a.png", "b.png", c.file})) << c.name;
    }
}

// ---- The generator's small scene, imported from each of its sparse files ----

struct TrueCamera {
    std::string name;
    // R is row-major and maps model to camera coordinates together with t: x = R X + t, as
    // Expected_Box applies it.
    double R[9], t[3], fx, fy, cx, cy;
};

// points and tracks run in parallel: tracks[j] holds the cameras of points[j]. A set is used so
// that a camera measuring a point twice counts once.
struct Generated {
    std::string dir;
    int width = 0, height = 0;
    std::vector<TrueCamera> cameras;
    std::vector<std::array<double, 3>> points;
    std::vector<std::set<int>> tracks;  // cameras observing each point
};

// Imported paths carry different folders depending on the format, so cameras are matched by file
// name alone.
std::string Base_Name(const std::string& path) {
    return fs::path(path).filename().string();
}

// cameras_true.txt and the point section of sparse.nvm, read here without the code under test.
bool Read_Generated(Generated& g) {
    // The file starts with the magic word, the camera count and one image size shared by all
    // cameras. Each camera then gives its name, nine rotation values, three translation values,
    // fx, fy, cx and cy.
    std::ifstream cams(g.dir + "/cameras_true.txt");
    std::string magic;
    size_t n = 0;
    if (!(cams >> magic >> n >> g.width >> g.height) || magic != "KVCAMERAS") return false;
    g.cameras.resize(n);
    for (TrueCamera& c : g.cameras) {
        cams >> c.name;
        for (double& v : c.R) cams >> v;
        for (double& v : c.t) cams >> v;
        cams >> c.fx >> c.fy >> c.cx >> c.cy;
    }
    std::ifstream nvm(g.dir + "/sparse.nvm");
    std::string line;
    std::getline(nvm, line);  // header
    size_t ncams = 0, npoints = 0;
    nvm >> ncams;
    // Formatted reading leaves the end of the count line unread. Without this call the first
    // getline of the loop below would return that remainder and the last camera line would be
    // taken for the point count.
    std::getline(nvm, line);
    // Camera lines are skipped unread because the true cameras come from cameras_true.txt.
    for (size_t i = 0; i < ncams; ++i) std::getline(nvm, line);
    nvm >> npoints;
    for (size_t j = 0; j < npoints; ++j) {
        std::array<double, 3> p;
        int rgb[3], k = 0;
        nvm >> p[0] >> p[1] >> p[2] >> rgb[0] >> rgb[1] >> rgb[2] >> k;
        std::set<int> track;
        for (int o = 0; o < k; ++o) {
            int cam = 0, feature = 0;
            double u = 0, v = 0;
            nvm >> cam >> feature >> u >> v;
            // The feature index and image position are read just to reach the next measurement;
            // the camera index is all the tracks need.
            track.insert(cam);
        }
        g.points.push_back(p);
        g.tracks.push_back(track);
    }
    // A failed read leaves a stream in its failed state, so one test at the end covers every read
    // above. The count comparison makes sure that both files describe the same number of cameras.
    return static_cast<bool>(cams) && static_cast<bool>(nvm) && ncams == n;
}

// The neighbour lists by the 30-shared-points rule, by decreasing count then decreasing index.
std::vector<std::vector<int>> Expected_Neighbours(const Generated& g) {
    const size_t n = g.cameras.size();
    std::vector<std::vector<int>> shared(n, std::vector<int>(n, 0));
    // Every ordered pair of a track is visited, so shared[a][b] and shared[b][a] grow together and
    // the table stays symmetric.
    for (const std::set<int>& track : g.tracks)
        for (int a : track)
            for (int b : track)
                if (a != b) ++shared[a][b];
    std::vector<std::vector<int>> lists(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::pair<int, int>> order;
        for (size_t l = 0; l < n; ++l)
            if (shared[i][l] >= 30) order.emplace_back(shared[i][l], static_cast<int>(l));
        // Sorting through reverse iterators gives descending pairs of count and index. If camera 1
        // shares 55 points and cameras 2 and 5 share 40 each, the list is 1, 5, 2.
        std::sort(order.rbegin(), order.rend());
        for (const auto& o : order) lists[i].push_back(o.second);
    }
    return lists;
}

// The box of the points (type 1: those inside every image) with a 10 % margin, minimum corner first.
std::array<double, 6> Expected_Box(const Generated& g, int type) {
    // The minima start far above and the maxima far below any coordinate, so the first accepted
    // point sets all six values.
    std::array<double, 6> box{1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const auto& p : g.points) {
        bool inside_all = true;
        for (const TrueCamera& c : g.cameras) {
            double x[3];
            for (int r = 0; r < 3; ++r)
                x[r] = c.R[3 * r] * p[0] + c.R[3 * r + 1] * p[1] + c.R[3 * r + 2] * p[2] + c.t[r];
            const double u = c.fx * x[0] / x[2] + c.cx, v = c.fy * x[1] / x[2] + c.cy;
            // A point has to lie in front of the camera, and the upper image borders are
            // exclusive: u = width is already outside.
            inside_all = inside_all && x[2] > 0 && u >= 0 && u < g.width && v >= 0 && v < g.height;
        }
        if (type == 1 && !inside_all) continue;
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], p[a]);
            box[3 + a] = std::max(box[3 + a], p[a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        // The extent is taken once, before either side moves, so both margins are equal: 0 to 2
        // becomes -0.2 to 2.2.
        const double e = box[3 + a] - box[a];
        box[a] -= 0.1 * e;
        box[3 + a] += 0.1 * e;
    }
    return box;
}

// The sixteen values of a camera are R in 0 to 8, t in 9 to 11, then fx, fy, cx and cy in 12 to
// 15. Tests address them by these positions.
struct SceneText {
    std::vector<std::string> paths;
    std::vector<std::array<double, 16>> cameras;
    std::array<double, 6> box{};  // file order: xmin xmax ymin ymax zmin zmax
    std::vector<std::vector<int>> neighbours;
};

// Reads the scene as plain tokens, without Load_Scene, so the written text is checked on its own.
// Paths are read up to the next white space, which works because the import refuses names that
// contain any.
bool Parse_Scene(const std::string& path, SceneText& s) {
    std::istringstream in(Read_Text(path));
    size_t n = 0;
    if (!(in >> n)) return false;
    s.paths.resize(n);
    s.cameras.resize(n);
    for (size_t i = 0; i < n; ++i) {
        in >> s.paths[i];
        for (double& v : s.cameras[i]) in >> v;
    }
    for (double& v : s.box) in >> v;
    s.neighbours.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Every row starts with a camera index, which is read to step over it. Both values start
        // at 0, so a stream that has already failed resizes the list to nothing.
        size_t index = 0, m = 0;
        in >> index >> m;
        s.neighbours[i].resize(m);
        for (int& j : s.neighbours[i]) in >> j;
    }
    return static_cast<bool>(in);
}

// Equal to the six significant digits that the scene file keeps.
void Expect_Six_Digits(double got, double want, double scale, const std::string& what) {
    // Rounding to six significant digits shifts a value by at most 5e-6 of its size; 6e-6 leaves a
    // little room. For 500 the tolerance is 0.003. The scale acts as a floor, so an expected 0
    // still allows 6e-6.
    EXPECT_NEAR(got, want, 6e-6 * std::max(std::fabs(want), scale)) << what;
}

// The scene is loaded once for the whole suite and compared with every import. A missing generator
// skips the tests, whereas a generator that ran without a usable result makes them fail.
class GeneratedSmallScene : public ::testing::Test {
  protected:
    // The shared small scene (read only: the imports write into folders of their own).
    static void SetUpTestSuite() {
        const std::string synth = std::string(KELVANE_BIN_DIR) + "/Kelvane_synth";
        if (!fs::exists(synth)) return;
        generated_ = new Generated;
        generated_->dir = kelvane_test::Shared_Scene("small", "--preset small").string();
        // A partly filled scene is dropped here, so a non-null generated_ means that both truth
        // files were read completely.
        if (generated_->dir.empty() || !Read_Generated(*generated_)) {
            delete generated_;
            generated_ = nullptr;
            generator_failed_ = true;
        }
    }
    static void TearDownTestSuite() {
        delete generated_;
        generated_ = nullptr;
    }
    void SetUp() override {
        // This check has to come first: after a generator failure generated_ is null too, and the
        // test below would report a skip instead of a failure.
        ASSERT_FALSE(generator_failed_) << "Kelvane_synth did not produce the small scene";
        if (!generated_)
            GTEST_SKIP() << "Kelvane_synth is not built; the generated-scene import tests are skipped";
    }

    // Runs the import in cwd, into out_dir (cwd when empty), and checks the scene against the generator's
    // truth.
    void Check_Import(const std::string& what, const std::string& cwd, const std::string& input, int type = 0,
                      const std::string& out_dir = "") {
        const Generated& g = *generated_;
        const std::string out = (fs::path(out_dir.empty() ? cwd : out_dir) / "scene.sfm").string();
        // The single quotes keep a path that contains spaces together as one argument.
        const RunResult r = Import(cwd, "'" + input + "' '" + out + "' " + std::to_string(type));
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // import.
        ASSERT_EQ(r.status, 0) << what << "\n" << r.output;
        SceneText s;
        ASSERT_TRUE(Parse_Scene(out, s)) << what;
        ASSERT_EQ(s.paths.size(), g.cameras.size()) << what;
        for (size_t i = 0; i < g.cameras.size(); ++i) {
            const TrueCamera& c = g.cameras[i];
            const std::string cam = what + ", camera " + std::to_string(i);
            EXPECT_EQ(Base_Name(s.paths[i]), c.name) << cam;
            // Joining an absolute path to cwd yields that absolute path, so this works for both
            // relative and absolute names.
            EXPECT_TRUE(fs::exists(fs::path(cwd) / s.paths[i])) << cam << ": " << s.paths[i];
            const std::array<double, 16>& v = s.cameras[i];
            for (int k = 0; k < 9; ++k) Expect_Six_Digits(v[k], c.R[k], 1.0, cam + " R" + std::to_string(k));
            for (int k = 0; k < 3; ++k)
                Expect_Six_Digits(v[9 + k], c.t[k], 1.0, cam + " t" + std::to_string(k));
            Expect_Six_Digits(v[12], c.fx, 1.0, cam + " fx");
            Expect_Six_Digits(v[13], c.fy, 1.0, cam + " fy");
            Expect_Six_Digits(v[14], c.cx, 1.0, cam + " cx");
            Expect_Six_Digits(v[15], c.cy, 1.0, cam + " cy");
        }
        // The lists are compared in order, so a wrong tie-break between equal counts fails as
        // well.
        EXPECT_EQ(s.neighbours, Expected_Neighbours(g)) << what;
        const std::array<double, 6> box = Expected_Box(g, type);
        // The scene file interleaves minimum and maximum per axis, while Expected_Box puts the
        // whole minimum corner first, hence 2a and 2a + 1 against a and 3 + a.
        for (int a = 0; a < 3; ++a) {
            Expect_Six_Digits(s.box[2 * a], box[a], 1.0, what + " box min " + std::to_string(a));
            Expect_Six_Digits(s.box[2 * a + 1], box[3 + a], 1.0, what + " box max " + std::to_string(a));
        }
    }

    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and null
    // whenever there is no usable scene.
    static Generated* generated_;
    static bool generator_failed_;
};

Generated* GeneratedSmallScene::generated_ = nullptr;
bool GeneratedSmallScene::generator_failed_ = false;

TEST_F(GeneratedSmallScene, NvmInBothCameraForms) {
    const Generated& g = *generated_;
    TempDir dir;
    Check_Import("NVM quaternion form", dir.path().string(), g.dir + "/sparse.nvm");
    // Type 1 changes just the box, so the cameras and neighbours are held to the same truth again.
    Check_Import("NVM quaternion form, type 1", dir.path().string(), g.dir + "/sparse.nvm", 1);

    // The same model with rotation matrices and translations, built from the true cameras.
    std::ostringstream r9t;
    // 17 significant digits are enough to bring every double back unchanged, so the text adds no
    // error of its own.
    r9t.precision(17);
    r9t << "NVM_V3_R9T\n\n" << g.cameras.size() << "\n";
    for (const TrueCamera& c : g.cameras) {
        // The names are absolute because the import runs in the temporary folder. This form has
        // room for a single focal length, so fx is written, and the later check of fy relies on
        // the two being equal.
        r9t << g.dir << "/images/" << c.name << " " << c.fx;
        for (double v : c.R) r9t << " " << v;
        for (double v : c.t) r9t << " " << v;
        r9t << " 0 0\n";
    }
    const std::string text = Read_Text(g.dir + "/sparse.nvm");
    std::istringstream in(text);
    std::string line;
    // Drops the three lines ahead of the cameras and one line per camera. What remains in the
    // stream is the point section, which the next statement appends unchanged.
    for (size_t k = 0; k < 3 + g.cameras.size() && std::getline(in, line);) k += 1;
    r9t << in.rdbuf();
    Write_Text(dir / "r9t.nvm", r9t.str());
    Check_Import("NVM R9T form", dir.path().string(), dir / "r9t.nvm");
}

TEST_F(GeneratedSmallScene, BundlerWithEitherImageListName) {
    const Generated& g = *generated_;
    // The list names images/NAME; only NAME is kept, so the import runs in the image folder (and writes
    // its scene elsewhere: the generated scene is shared).
    const std::string images = g.dir + "/images";
    {
        TempDir out;
        Check_Import("Bundler, bundle-list.txt", images, g.dir + "/bundle.out", 0, out.path().string());
    }
    // Each list name is tried in a folder of its own, so no other list file is there for the
    // import to pick up instead.
    for (const char* list : {"image_list.txt", "list.txt"}) {
        TempDir dir;
        fs::copy_file(g.dir + "/bundle.out", dir / "bundle.out");
        fs::copy_file(g.dir + "/list.txt", dir / list);
        Check_Import(std::string("Bundler, ") + list, images, dir / "bundle.out", 0, dir.path().string());
    }
}

TEST_F(GeneratedSmallScene, ColmapTextModelWithItsPixelShift) {
    const Generated& g = *generated_;
    TempDir dir;
    // No image folder is passed, so the import falls back on the images folder next to sparse. The
    // tolerance on cx and cy is far below half a pixel, so a missing or doubled pixel shift would
    // show.
    Check_Import("COLMAP text model", dir.path().string(), g.dir + "/sparse");
    Check_Import("COLMAP text model, type 1", dir.path().string(), g.dir + "/sparse", 1);
}

// The NVM model in text moved by offset (camera centres and points), every number written back with 17
// significant digits.
std::string Moved_Nvm(const std::string& text, const std::array<double, 3>& offset) {
    std::istringstream in(text);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    std::getline(in, line);
    size_t ncams = 0, npoints = 0;
    in >> ncams;
    out << line << "\n\n" << ncams << "\n";
    for (size_t i = 0; i < ncams; ++i) {
        std::string name;
        double v[10];  // f, quaternion, centre, distortion
        in >> name;
        for (double& x : v) in >> x;
        // NVM stores the camera centre rather than t, so a move is a plain addition to v[5] to
        // v[7]; the rotation in v[1] to v[4] stays as it is.
        for (int a = 0; a < 3; ++a) v[5 + a] += offset[a];
        out << name;
        for (double x : v) out << ' ' << x;
        out << '\n';
    }
    in >> npoints;
    out << npoints << '\n';
    for (size_t j = 0; j < npoints; ++j) {
        double p[3];
        int rgb[3], k = 0;
        in >> p[0] >> p[1] >> p[2] >> rgb[0] >> rgb[1] >> rgb[2] >> k;
        out << p[0] + offset[0] << ' ' << p[1] + offset[1] << ' ' << p[2] + offset[2] << ' ' << rgb[0] << ' '
            << rgb[1] << ' ' << rgb[2] << ' ' << k;
        for (int o = 0; o < k; ++o) {
            int cam = 0, feature = 0;
            double u = 0, v = 0;
            in >> cam >> feature >> u >> v;
            // Cameras and points move together, so every projection stays where it was and the
            // measurements are copied unchanged.
            out << ' ' << cam << ' ' << feature << ' ' << u << ' ' << v;
        }
        out << '\n';
    }
    // EXPECT is used because ASSERT needs a function returning void, and this one returns the
    // text.
    EXPECT_TRUE(static_cast<bool>(in)) << "the generated NVM file could not be parsed";
    return out.str();
}

// The centre is C = -R^T t, which takes column a of the row-major R. With the identity rotation
// and t = (-0.2, 0, 5) it is (0.2, 0, -5).
std::array<double, 3> Centre(const std::array<double, 16>& camera) {
    std::array<double, 3> c{};
    for (int a = 0; a < 3; ++a)
        for (int r = 0; r < 3; ++r) c[a] -= camera[3 * r + a] * camera[9 + r];
    return c;
}

// A georeferenced model (map coordinates) gives the scene of the same model near the origin, moved: the
// cameras and the box of every type keep their detail (1e-6 of the box diagonal).
TEST_F(GeneratedSmallScene, FarModelGivesTheSameSceneMoved) {
    const Generated& g = *generated_;
    TempDir dir;
    // At 5e6 neighbouring single-precision values lie 0.5 apart, so a box stored in float without
    // a local origin would miss the tolerance of a small model.
    const std::array<double, 3> offset{4e5, 5e6, 100};
    const std::string text = Read_Text(g.dir + "/sparse.nvm");
    // The near model goes through the same rewriting with a zero offset, so the two inputs differ
    // in nothing but the move.
    Write_Text(dir / "near.nvm", Moved_Nvm(text, {0, 0, 0}));
    Write_Text(dir / "far.nvm", Moved_Nvm(text, offset));
    for (const int type : {0, 2, 3}) {
        const std::string what = "type " + std::to_string(type);
        SceneText near, far;
        for (const auto& [name, scene] : {std::pair{"near", &near}, std::pair{"far", &far}}) {
            const std::string out = dir / (std::string(name) + ".sfm");
            const RunResult r = Import(dir.path().string(),
                                       std::string(name) + ".nvm " + out + " " + std::to_string(type));
            ASSERT_EQ(r.status, 0) << what << " " << name << "\n" << r.output;
            ASSERT_TRUE(Parse_Scene(out, *scene)) << what << " " << name;
        }
        ASSERT_EQ(far.paths, near.paths) << what;
        double diagonal = 0.0;
        for (int a = 0; a < 3; ++a) diagonal += std::pow(near.box[2 * a + 1] - near.box[2 * a], 2);
        diagonal = std::sqrt(diagonal);
        ASSERT_GT(diagonal, 0.0) << what;
        const double tol = 1e-6 * diagonal;
        // The box is stored as pairs per axis, so k / 2 gives the axis: values 0 and 1 are x, 2
        // and 3 are y, 4 and 5 are z.
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(far.box[k] - offset[k / 2], near.box[k], tol) << what << ", box value " << k;
        for (size_t i = 0; i < near.cameras.size(); ++i) {
            // Centres are compared instead of t, because t = -R C mixes the offset with the
            // rotation and cannot be corrected by subtracting it.
            const std::array<double, 3> cn = Centre(near.cameras[i]), cf = Centre(far.cameras[i]);
            for (int a = 0; a < 3; ++a)
                EXPECT_NEAR(cf[a] - offset[a], cn[a], tol) << what << ", camera " << i << " centre " << a;
            // Positions 9 to 11 hold t and are left out, as the centres above cover them. Rotation
            // and intrinsics do not depend on the move, hence the much tighter bound.
            for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15})
                EXPECT_NEAR(far.cameras[i][k], near.cameras[i][k], 1e-9 * std::max(1.0, std::fabs(near.cameras[i][k])))
                    << what << ", camera " << i << " value " << k;
        }
        EXPECT_EQ(far.neighbours, near.neighbours) << what;
    }
}

// The real COLMAP run in the shared data folder, when it is there: its text model and its NVM export
// give the same poses, and the text model keeps its own intrinsics.
TEST(RealData, TempleColmapModelsAgree) {
    const fs::path data = fs::path(KELVANE_SOURCE_DIR) / "../shared/data/middlebury";
    const fs::path model = data / "colmap_sparse/templeSparseRing";
    if (!fs::exists(model / "txt/cameras.txt") || !fs::exists(data / "templeSparseRing/templeSR0001.png"))
        GTEST_SKIP() << "the shared temple data is not there; skipped";
    TempDir dir;
    // Running inside the image folder lets the relative names of the NVM file resolve, and the
    // argument "." points the COLMAP import at the same folder.
    const std::string images = (data / "templeSparseRing").string();
    const RunResult colmap =
        Import(images, "'" + (model / "txt").string() + "' " + (dir / "colmap.sfm") + " 1 .");
    ASSERT_EQ(colmap.status, 0) << colmap.output;
    const RunResult nvm =
        Import(images, "'" + (model / "model.nvm").string() + "' " + (dir / "nvm.sfm") + " 1");
    ASSERT_EQ(nvm.status, 0) << nvm.output;
    SceneText a, b;
    ASSERT_TRUE(Parse_Scene(dir / "colmap.sfm", a));
    ASSERT_TRUE(Parse_Scene(dir / "nvm.sfm", b));
    ASSERT_EQ(a.paths.size(), 13u);
    // Poses are paired by file name, so the two exports may list their images in different orders.
    // A name missing from the second makes at() throw, which fails the test.
    std::map<std::string, std::array<double, 16>> by_name;
    for (size_t i = 0; i < b.paths.size(); ++i) by_name[Base_Name(b.paths[i])] = b.cameras[i];
    for (size_t i = 0; i < a.paths.size(); ++i) {
        const auto& other = by_name.at(Base_Name(a.paths[i]));
        // Just the first twelve values, R and t, are compared: the NVM import sets one focal
        // length and a central principal point, so the intrinsics may differ.
        for (int k = 0; k < 12; ++k) EXPECT_NEAR(a.cameras[i][k], other[k], 1e-5) << a.paths[i] << " " << k;
        // The text model keeps fx != fy and the off-centre principal point (shifted by -0.5).
        EXPECT_NEAR(a.cameras[i][12], 1520.4, 1e-9);
        EXPECT_NEAR(a.cameras[i][15], 246.37, 1e-9);
    }
}

}  // namespace
