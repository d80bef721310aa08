// Runs that an attacker (or an unlucky user) makes go wrong from outside: output paths that are not
// regular files or that are inputs, permissions, long names, signals during a save, hostile initial meshes
// and images, memory running out while decoding, and sparse models with values beyond the float range.
// Each case prepares its files in a fresh folder, runs one program (or, for the faults that need it, one
// call in a child or in this process) and expects one line of its output, its status and its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/scene_io.h"
#include "common/test_address_space.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

using kelvane_test::ProgramResult;
using kelvane_test::Read_File;

// A sphere of radius 1 about the origin, as the generator's sphere scene shows it: an icosahedron whose
// facets are split in four twice (320 facets), corners in counter-clockwise order seen from outside.
std::string Icosphere_PLY(bool inside_out, const std::vector<std::array<float, 3>>& extra_vertices = {}) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                            {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                            {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    auto unit = [](std::array<double, 3> p) {
        const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / n, p[1] / n, p[2] / n};
    };
    for (auto& p : v) p = unit(p);
    for (int round = 0; round < 2; ++round) {
        std::map<std::pair<int, int>, int> mid;
        auto middle = [&](int a, int b) {
            const std::pair<int, int> key(std::min(a, b), std::max(a, b));
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            v.push_back(unit({(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2}));
            return mid[key] = static_cast<int>(v.size()) - 1;
        };
        std::vector<std::array<int, 3>> g;
        for (const auto& [a, b, c] : f) {
            const int ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
            g.insert(g.end(), {{a, ab, ca}, {b, bc, ab}, {c, ca, bc}, {ab, bc, ca}});
        }
        f = g;
    }
    std::ostringstream s;
    s << "ply\nformat ascii 1.0\nelement vertex " << v.size() + extra_vertices.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << f.size()
      << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const auto& p : v) s << static_cast<float>(p[0]) << " " << p[1] << " " << p[2] << "\n";
    for (const auto& p : extra_vertices) s << p[0] << " " << p[1] << " " << p[2] << "\n";
    for (const auto& [a, b, c] : f)
        s << "3 " << a << " " << (inside_out ? c : b) << " " << (inside_out ? b : c) << "\n";
    return s.str();
}

// Little-endian bytes of a value.
template <typename T>
std::string Bytes(T value) {
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// A COLMAP binary model of one PINHOLE camera and two images, the first with translation t; no point.
void Write_COLMAP_Binary(const fs::path& dir, double tx) {
    fs::create_directories(dir);
    std::string cameras = Bytes<std::uint64_t>(1) + Bytes<std::uint32_t>(1) + Bytes<std::int32_t>(1) +
                          Bytes<std::uint64_t>(64) + Bytes<std::uint64_t>(48);
    for (double p : {100.0, 100.0, 32.0, 24.0}) cameras += Bytes(p);
    std::string images = Bytes<std::uint64_t>(2);
    for (std::uint32_t id : {1u, 2u}) {
        images += Bytes(id);
        for (double q : {1.0, 0.0, 0.0, 0.0, id == 1 ? tx : 0.0, 0.0, 5.0}) images += Bytes(q);
        images += Bytes<std::uint32_t>(1) + (id == 1 ? std::string("a.png") : std::string("b.png")) + '\0' +
                  Bytes<std::uint64_t>(0);
    }
    std::ofstream(dir / "cameras.bin", std::ios::binary) << cameras;
    std::ofstream(dir / "images.bin", std::ios::binary) << images;
    std::ofstream(dir / "points3D.bin", std::ios::binary) << Bytes<std::uint64_t>(0);
}

// The names in a folder that start with '.' (temporaries).
std::vector<std::string> Hidden_Entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
    return names;
}

// In a child process, writes path through Write_File_Atomically with a writer that stalls after its first
// megabyte, and sends the child sig once the writer has stalled. The status is 128 + the signal's number
// when the signal ended the child (as a shell reports it); the output says whether a temporary existed
// beside path when the signal was sent.
ProgramResult Run_Save_Interrupted_By(const fs::path& path, int sig) {
    ProgramResult r;
    int ready[2];
    if (pipe(ready) != 0) return r;
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(ready[0]);
        const Status st = Write_File_Atomically(path.string(), [&](std::ostream& out) {
            out << std::string(1 << 20, 'x');
            out.flush();
            const char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(3);
            for (int k = 0; k < 2000; ++k) usleep(10000);  // 20 s at most; the signal ends it first
            return true;
        });
        _exit(st.ok ? 0 : 1);
    }
    close(ready[1]);
    char c = 0;
    const bool stalled = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (stalled && Hidden_Entries(path.parent_path()).size() == 1)
        r.output = "a temporary existed during the save\n";
    kill(pid, sig);
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    return r;
}

// Decodes the image at path with no memory left beyond `headroom` bytes of address space, in this process.
ProgramResult Decode_Without_Memory(const std::string& path, long long headroom) {
    ProgramResult r;
    testing::internal::CaptureStdout();
    Status st;
    {
        kelvane_test::AddressSpaceLimit limit(headroom);
        limit.Take_Free_Memory();
        cv::Mat img;
        st = Load_Scene_Image(path, img);
    }
    r.output = testing::internal::GetCapturedStdout();
    r.status = st.ok ? 0 : 1;
    return r;
}

class HostileRunTest : public kelvane_test::TempDirTest {};

TEST_F(HostileRunTest, EveryCaseGetsItsLineItsStatusAndItsFiles) {
    const std::string bin = KELVANE_BIN_DIR;
    // The scene all cases share: the generator's sphere seen by 4 cameras of 160 x 120 pixels, run from the
    // case's folder (image paths start with s/); the mesh m.ply is the sphere as an icosphere.
    const fs::path fixture = dir_ / "fixture";
    fs::create_directories(fixture);
    ASSERT_EQ(kelvane_test::Run_Shell("cd " + fixture.string() + " && " + bin +
                                      "/Kelvane_synth --out s --views 4 --size 160x120 --points 300")
                  .status,
              0);
    for (const char* unused : {"s/truth.ply", "s/depth"}) fs::remove_all(fixture / unused);
    std::ofstream(fixture / "m.ply") << Icosphere_PLY(false);
    const fs::path run = dir_ / "run";
    const std::string cd = "cd " + run.string() + " && ";
    auto unchanged = [&](const std::string& name) {
        return Read_File((run / name).string()) == Read_File((fixture / name).string()) ? std::string()
                                                                                        : name + " changed";
    };
    auto absent = [&](const std::string& name) {
        return fs::exists(fs::symlink_status(run / name)) ? name + " exists" : std::string();
    };
    auto no_temporary = [&](const fs::path& dir) {
        return Hidden_Entries(dir).empty() ? std::string() : "a temporary is left in " + dir.string();
    };
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    auto png = [&](const std::string& name, int w, int h) {
        cv::Mat img(h, w, CV_8UC1);
        for (int k = 0; k < w * h; ++k) img.data[k] = static_cast<unsigned char>((k * 37) % 251);
        fs::create_directories((run / name).parent_path());
        cv::imwrite((run / name).string(), img);
    };
    auto shell = [&](const std::string& command) {
        return [&, command] { return kelvane_test::Run_Shell(cd + command); };
    };
    const std::string long_name = std::string(251, 'n') + ".sfm";  // 255 characters, the usual limit

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<ProgramResult()> run;
        std::string line;  // expected in the output
        int status;
        std::function<std::string()> files;  // "" when the files are as expected, else what is wrong
    };
    const Case cases[] = {
        // A FIFO, a device and a folder are never replaced nor written into.
        {"the output is a FIFO", [&] { mkfifo((run / "out.ply").c_str(), 0644); },
         shell(bin + "/Kelvane_init s/scene.txt out.ply"),
         "Error: out.ply: the output is a FIFO, not a regular file; only regular files are written", 1,
         [&] { return fs::is_fifo(run / "out.ply") ? "" : std::string("out.ply is no longer a FIFO"); }},
        {"the output is a device node",
         [&] {
             if (mknod((run / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 std::ofstream(run / "not-root");
         },
         shell(bin + "/Kelvane_import s/sparse.nvm null"),
         "Error: null: the output is a device, not a regular file; only regular files are written", 1,
         [&] {
             return fs::is_character_file(run / "null") ? "" : std::string("null is no longer a device");
         }},
        {"the output is a folder", [&] { fs::create_directories(run / "out.ply" / "inside"); },
         shell(bin + "/Kelvane_refine s/scene.txt m.ply out.ply 0 2"),
         "Error: out.ply: the output is a folder, not a regular file; only regular files are written", 1,
         [&] { return fs::is_directory(run / "out.ply" / "inside") ? "" : std::string("out.ply changed"); }},
        // A link stays a link; the file it names is replaced beside itself and keeps its permissions.
        {"the output is a symbolic link to a file of mode 0600",
         [&] {
             fs::create_directories(run / "real");
             std::ofstream(run / "real" / "scene.sfm") << "old";
             fs::permissions(run / "real" / "scene.sfm", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink("real/scene.sfm", run / "link.sfm");
         },
         shell(bin + "/Kelvane_import s/sparse.nvm link.sfm"), "save link.sfm...", 0,
         [&] {
             if (!fs::is_symlink(run / "link.sfm") || fs::read_symlink(run / "link.sfm") != "real/scene.sfm")
                 return std::string("link.sfm is no longer the link");
             if (Read_File((run / "real" / "scene.sfm").string()).rfind("4\n\n", 0) != 0)
                 return std::string("real/scene.sfm does not hold the scene");
             if (mode_of(run / "real" / "scene.sfm") != 0600) return std::string("the mode changed");
             const std::string left = no_temporary(run);
             return left.empty() ? no_temporary(run / "real") : left;
         }},
        // An output that is an input is refused before any work, however it is reached.
        {"Kelvane_import x.nvm x.nvm", [] {}, shell(bin + "/Kelvane_import s/sparse.nvm s/sparse.nvm"),
         "Error: s/sparse.nvm: the output is the input s/sparse.nvm; writing it would destroy that input", 1,
         [&] { return unchanged("s/sparse.nvm"); }},
        {"Kelvane_init s.sfm s.sfm", [] {}, shell(bin + "/Kelvane_init s/scene.txt s/scene.txt"),
         "Error: s/scene.txt: the output is the input s/scene.txt; writing it would destroy that input", 1,
         [&] { return unchanged("s/scene.txt"); }},
        {"Kelvane_refine s.sfm m.ply s.sfm", [] {},
         shell(bin + "/Kelvane_refine s/scene.txt m.ply s/scene.txt"),
         "Error: s/scene.txt: the output is the input s/scene.txt; writing it would destroy that input", 1,
         [&] { return unchanged("s/scene.txt"); }},
        {"the output is a symbolic link to the scene file",
         [&] { fs::create_symlink("s/scene.txt", run / "link.sfm"); },
         shell(bin + "/Kelvane_init s/scene.txt link.sfm"),
         "Error: link.sfm: the output is the input s/scene.txt; writing it would destroy that input", 1,
         [&] { return fs::is_symlink(run / "link.sfm") ? unchanged("s/scene.txt") : "link.sfm replaced"; }},
        {"the output is a hard link of the scene file",
         [&] { fs::create_hard_link(run / "s" / "scene.txt", run / "hard.sfm"); },
         shell(bin + "/Kelvane_refine s/scene.txt m.ply hard.sfm"),
         "Error: hard.sfm: the output is the input s/scene.txt; writing it would destroy that input", 1,
         [&] { return unchanged("s/scene.txt"); }},
        {"the output is an image of the scene", [] {},
         shell(bin + "/Kelvane_init s/scene.txt s/images/view_002.png"),
         "Error: s/images/view_002.png: the output is the input s/images/view_002.png; writing it would "
         "destroy that input",
         1, [&] { return unchanged("s/images/view_002.png"); }},
        {"refining a mesh in place", [] {}, shell(bin + "/Kelvane_refine s/scene.txt m.ply m.ply 0 2"),
         "saving m.ply", 0,
         [&] {
             const std::string refined = Read_File((run / "m.ply").string());
             if (refined.rfind("ply\n", 0) != 0 || refined == Read_File((fixture / "m.ply").string()))
                 return std::string("m.ply was not refined");
             return no_temporary(run);
         }},
        {"an output name of 255 characters", [] {}, shell(bin + "/Kelvane_import s/sparse.nvm " + long_name),
         "save " + long_name + "...", 0,
         [&] {
             if (Read_File((run / long_name).string()).rfind("4\n\n", 0) != 0)
                 return std::string("the scene was not written");
             return no_temporary(run);
         }},
        // The temporary goes on SIGTERM and SIGINT; the process then ends as the signal ends it.
        {"SIGTERM during a slow save", [&] { std::ofstream(run / "out.ply") << "old"; },
         [&] { return Run_Save_Interrupted_By(run / "out.ply", SIGTERM); },
         "a temporary existed during the save", 128 + SIGTERM,
         [&] {
             return Read_File((run / "out.ply").string()) == "old" ? no_temporary(run) : "out.ply changed";
         }},
        {"SIGINT during a slow save", [&] { std::ofstream(run / "out.ply") << "old"; },
         [&] { return Run_Save_Interrupted_By(run / "out.ply", SIGINT); },
         "a temporary existed during the save", 128 + SIGINT,
         [&] {
             return Read_File((run / "out.ply").string()) == "old" ? no_temporary(run) : "out.ply changed";
         }},
        // Hostile initial meshes and images.
        {"an inside-out initial mesh", [&] { std::ofstream(run / "flipped.ply") << Icosphere_PLY(true); },
         shell(bin + "/Kelvane_refine s/scene.txt flipped.ply out.ply 0 2"),
         "Warning: flipped.ply: the mesh is inside out: ", 0,
         [&] {
             // Turned over, it is the correctly oriented mesh and refines into the same file.
             if (kelvane_test::Run_Shell(cd + bin + "/Kelvane_refine s/scene.txt m.ply expected.ply 0 2")
                     .status != 0)
                 return std::string("the correct mesh does not refine");
             return Read_File((run / "out.ply").string()) == Read_File((run / "expected.ply").string())
                        ? std::string()
                        : std::string("out.ply is not the refinement of the correctly oriented mesh");
         }},
        {"a vertex at (3e38, -3e38, 3e38)",
         [&] {
             std::ofstream(run / "far.ply") << Icosphere_PLY(false, {{3e38f, -3e38f, 3e38f}});
         },
         shell(bin + "/Kelvane_refine s/scene.txt far.ply out.ply 0 2"),
         "Error: far.ply: vertex 162 at (3e+38, -3e+38, 3e+38) lies 5.19615e+38 outside the scene's bounding "
         "box, more than 100 times its diagonal",
         1, [&] { return absent("out.ply"); }},
        {"images of 1 x 1 pixels in Kelvane_refine",
         [&] {
             std::ofstream scene(run / "tiny.sfm");
             scene << "3\n\n";
             for (const char* name : {"t0.png", "t1.png", "t2.png"}) {
                 png(name, 1, 1);
                 scene << name << " 1 0 0 0 1 0 0 0 1 0 0 5 100 100 0 0\n";
             }
             scene << "\n-1 1 -1 1 -1 1\n\n0 2 1 2\n1 2 0 2\n2 2 0 1\n";
         },
         shell(bin + "/Kelvane_refine tiny.sfm m.ply out.ply"),
         "Error: image 0 (t0.png) of 1 x 1 pixels is too small for refinement: at scale 0.25 it is 0 x 0 "
         "pixels",
         1, [&] { return absent("out.ply"); }},
        // Memory running out while a 640 x 480 PNG is decoded: the pixels (300 kB) find no room, the header
        // did.
        {"no memory for the pixels of a 640 x 480 PNG", [&] { png("big.png", 640, 480); },
         [&] { return Decode_Without_Memory((run / "big.png").string(), 128 << 10); },
         "Error: " + (run / "big.png").string() + ": not enough memory to decode the image", 1,
         [] { return std::string(); }},
        // Values that become infinite as floats are refused by the reader, naming the model file.
        {"a COLMAP binary translation of 1e39", [&] { Write_COLMAP_Binary(run / "model", 1e39); },
         shell(bin + "/Kelvane_import model c.sfm"),
         "Error: model/images.bin: byte 8: the translation of image 1 is out of range: 1e+39 is beyond the "
         "float range",
         1, [&] { return absent("c.sfm"); }},
        {"a COLMAP text focal length of 1e39",
         [&] {
             fs::create_directories(run / "model");
             std::ofstream(run / "model" / "cameras.txt") << "1 PINHOLE 64 48 1e39 100 32 24\n";
             std::ofstream(run / "model" / "images.txt") << "1 1 0 0 0 0 0 5 1 a.png\n\n";
             std::ofstream(run / "model" / "points3D.txt") << "";
         },
         shell(bin + "/Kelvane_import model c.sfm"),
         "Error: model/cameras.txt: line 1: parameter 1 of camera 1 is out of range: 1e+39 is beyond the "
         "float "
         "range",
         1, [&] { return absent("c.sfm"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(run);
        fs::copy(fixture, run, fs::copy_options::recursive);
        c.setup();
        if (fs::exists(run / "not-root")) {
            std::cout << "[ SKIPPED ] " << c.name << ": a device node can only be made as root" << std::endl;
            continue;
        }
        if (std::string(c.name).rfind("no memory", 0) == 0 && !kelvane_test::kAddressSpaceLimitWorks)
            continue;
        const ProgramResult r = c.run();
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << "expected: " << c.line << "\n" << r.output;
        EXPECT_EQ(c.files(), "");
    }
}

}  // namespace
