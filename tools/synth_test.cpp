// Tests of the scene generator Kelvane_synth, run as a program on small scenes. The checks use their own
// parsers and camera maths (only the scene-file check goes through the system's loader, which is the reader
// the file is written for).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/scene.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Running the generator

const fs::path& Work_Dir();

// Removes the test program's work folder when its tests are done.
class Work_Dir_Cleanup : public testing::Environment {
  public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Work_Dir(), ec);
    }
};
[[maybe_unused]] testing::Environment* const cleanup =
    testing::AddGlobalTestEnvironment(new Work_Dir_Cleanup);

const fs::path& Work_Dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("kelvane_synth_test_" + std::to_string(getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Runs Kelvane_synth in the work folder (so that DIR, and the paths written with it, are relative) and
// returns its exit status.
int Run_Synth(const std::string& args, const std::string& env = "") {
    const std::string cmd = "cd '" + Work_Dir().string() + "' && " + env +
                            " '" KELVANE_BIN_DIR "/Kelvane_synth' " + args + " > synth_log.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The folder where the shared scenes below are generated, with DIR relative to it (so are the paths written
// with it).
fs::path Scenes_Dir() {
    return kelvane_test::Shared_Scenes_Folder(kelvane_test::ScenePaths::kRelative);
}

// A scene generated once for all tests (shared, read only), generated in Scenes_Dir() with --out <name>.
fs::path Scene_Dir(const std::string& name, const std::string& args) {
    std::string error;
    const fs::path dir = kelvane_test::Shared_Scene(name, args, kelvane_test::ScenePaths::kRelative, &error);
    EXPECT_FALSE(dir.empty()) << error;
    return dir.empty() ? Scenes_Dir() / name : dir;
}

fs::path Small_Sphere() {
    return Scene_Dir("sphere", "--preset small --object sphere --rig ring --seed 3");
}
fs::path Small_Temple() {
    return Scene_Dir("temple", "--preset small --object temple --rig hemisphere --colour --seed 5");
}
fs::path Small_Blob() {
    return Scene_Dir("blob", "--preset small --object blob --rig ring --seed 9 --views 6");
}

std::string Read_All(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------------------------------------
// The test's own camera maths and readers

struct Cam {
    std::string name;
    double R[9], t[3], fx, fy, cx, cy;
    void Centre(double c[3]) const {
        for (int j = 0; j < 3; ++j) c[j] = -(R[j] * t[0] + R[3 + j] * t[1] + R[6 + j] * t[2]);
    }
    void Ray(double u, double v, double d[3]) const {
        const double n[3] = {(u - cx) / fx, (v - cy) / fy, 1.0};
        for (int j = 0; j < 3; ++j) d[j] = R[j] * n[0] + R[3 + j] * n[1] + R[6 + j] * n[2];
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int j = 0; j < 3; ++j) d[j] /= len;
    }
    bool Project(const double X[3], double& u, double& v) const {
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
        if (c[2] <= 0.0) return false;
        u = fx * c[0] / c[2] + cx;
        v = fy * c[1] / c[2] + cy;
        return true;
    }
};

struct TrueCameras {
    int w = 0, h = 0;
    std::vector<Cam> cams;
};

TrueCameras Read_Cameras(const fs::path& dir) {
    std::ifstream in(dir / "cameras_true.txt");
    std::string magic;
    size_t n = 0;
    TrueCameras tc;
    in >> magic >> n >> tc.w >> tc.h;
    EXPECT_EQ(magic, "KVCAMERAS");
    for (size_t i = 0; i < n && in; ++i) {
        Cam c;
        in >> c.name;
        for (double& x : c.R) in >> x;
        for (double& x : c.t) in >> x;
        in >> c.fx >> c.fy >> c.cx >> c.cy;
        tc.cams.push_back(c);
    }
    EXPECT_TRUE(in) << "cameras_true.txt is short";
    return tc;
}

struct DepthMap {
    int w = 0, h = 0;
    std::vector<float> d;
    float at(int col, int row) const { return d[size_t(row) * w + col]; }
};

DepthMap Read_Depth(const fs::path& path) {
    const std::string bytes = Read_All(path);
    DepthMap m;
    const size_t eol = bytes.find('\n');
    std::istringstream header(bytes.substr(0, eol));
    std::string magic;
    header >> magic >> m.w >> m.h;
    EXPECT_EQ(magic, "KVDEPTH") << path;
    EXPECT_EQ(bytes.size(), eol + 1 + size_t(m.w) * m.h * 4) << path;
    m.d.resize(size_t(m.w) * m.h);
    for (size_t i = 0; i < m.d.size() && eol + 1 + 4 * i + 3 < bytes.size(); ++i) {
        uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= uint32_t(uint8_t(bytes[eol + 1 + 4 * i + b])) << (8 * b);
        std::memcpy(&m.d[i], &bits, 4);
    }
    return m;
}

DepthMap Depth_Of(const fs::path& dir, const Cam& cam) {
    return Read_Depth(dir / "depth" / (cam.name.substr(0, cam.name.size() - 4) + ".depth"));
}

struct Ply {
    std::vector<double> v;  // 3 per vertex
    std::vector<int> f;     // 3 per facet
};

Ply Read_Ply(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    int nv = -1, nf = -1;
    std::vector<std::string> header;
    while (std::getline(in, line) && line != "end_header") {
        header.push_back(line);
        std::istringstream s(line);
        std::string a, b;
        s >> a >> b;
        if (a == "element" && b == "vertex") s >> nv;
        if (a == "element" && b == "face") s >> nf;
    }
    // The layout the system's PLY reader is written for, line by line.
    const std::vector<std::string> expected = {"ply",
                                               "format ascii 1.0",
                                               "element vertex " + std::to_string(nv),
                                               "property float x",
                                               "property float y",
                                               "property float z",
                                               "element face " + std::to_string(nf),
                                               "property list uchar int vertex_indices"};
    EXPECT_EQ(header, expected);
    Ply p;
    p.v.resize(size_t(std::max(nv, 0)) * 3);
    p.f.resize(size_t(std::max(nf, 0)) * 3);
    for (double& x : p.v) in >> x;
    for (int i = 0; i < nf; ++i) {
        int three = 0;
        in >> three >> p.f[3 * i] >> p.f[3 * i + 1] >> p.f[3 * i + 2];
        EXPECT_EQ(three, 3);
    }
    EXPECT_TRUE(in) << path << " is short";
    return p;
}

struct Measurement {
    int cam;
    int feature;
    double x, y;
};
struct SparsePoint {
    double X[3];
    std::vector<Measurement> m;
};
struct NvmModel {
    std::vector<std::string> names;
    std::vector<double> f;
    std::vector<std::vector<double>> q, c;  // quaternion (w, x, y, z), camera centre
    std::vector<SparsePoint> points;
};

NvmModel Read_Nvm(const fs::path& path) {
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("NVM_V3", 0), 0u);
    NvmModel m;
    int n = 0;
    in >> n;
    for (int i = 0; i < n; ++i) {
        std::string name;
        double f, d0, d1;
        std::vector<double> q(4), c(3);
        in >> name >> f >> q[0] >> q[1] >> q[2] >> q[3] >> c[0] >> c[1] >> c[2] >> d0 >> d1;
        m.names.push_back(name);
        m.f.push_back(f);
        m.q.push_back(q);
        m.c.push_back(c);
    }
    int np = 0;
    in >> np;
    for (int k = 0; k < np && in; ++k) {
        SparsePoint p;
        int rgb[3], count = 0;
        in >> p.X[0] >> p.X[1] >> p.X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> count;
        for (int j = 0; j < count; ++j) {
            Measurement me;
            in >> me.cam >> me.feature >> me.x >> me.y;
            p.m.push_back(me);
        }
        m.points.push_back(p);
    }
    EXPECT_TRUE(in) << path << " is short";
    return m;
}

// The rotation the system's NVM reader builds from (w, x, y, z).
void Quaternion_Rotation(const std::vector<double>& q, double R[9]) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    const double M[9] = {
        w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z,         2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z,         w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y,         2 * y * z + 2 * w * x,         w * w - x * x - y * y + z * z};
    std::copy(M, M + 9, R);
}

// ---------------------------------------------------------------------------------------------------------

TEST(SynthCommandLine, ExitStatusFollowsTheOutcome) {
    // A regular file where a folder must be created makes the run fail.
    std::ofstream(Work_Dir() / "plain_file") << "x";
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"", 2},                                   // no --out
        {"--out", 2},                              // --out without a value
        {"--object cone --out x", 2},              // unknown object
        {"--rig line --out x", 2},                 // unknown rig
        {"--backdrop wall --out x", 2},            // unknown backdrop
        {"--seed -3 --out x", 2},                  // negative seed
        {"--seed 12abc --out x", 2},               // trailing garbage
        {"--size 10x10 --out x", 2},               // too small
        {"--views 1 --out x", 2},                  // a single view cannot be matched
        {"--exposure 0 --out x", 2},               // no image
        {"--exposure 1.5 --out x", 2},             // overexposure is not what it is for
        {"--frobnicate --out x", 2},               // unknown option
        {"--out 'a b'", 2},                        // white space cannot be written in a scene file
        {"--help", 0},                             //
        {"--preset small --out plain_file/s", 1},  // cannot create the folder
        {"--size 40x30 --views 2 --out tiny", 0},  // a valid run
        {"--size 40x30 --views 2 --exposure 0.5 --out dim", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Run_Synth(c.args), c.status) << c.args;
    EXPECT_FALSE(fs::exists(Work_Dir() / "x"));
    EXPECT_TRUE(fs::exists(Work_Dir() / "tiny" / "scene.txt"));

    // The dim scene is the same scene with every grey value halved before rounding.
    for (const std::string view : {"view_000.png", "view_001.png"}) {
        const cv::Mat full = cv::imread((Work_Dir() / "tiny" / "images" / view).string(), cv::IMREAD_UNCHANGED);
        const cv::Mat dim = cv::imread((Work_Dir() / "dim" / "images" / view).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(full.empty()) << view;
        ASSERT_EQ(dim.size(), full.size()) << view;
        cv::Mat half, difference;
        full.convertTo(half, CV_32F, 0.5);
        dim.convertTo(difference, CV_32F);
        double largest = 0.0;
        cv::minMaxLoc(cv::abs(difference - half), nullptr, &largest);
        EXPECT_LE(largest, 0.75) << view;
        EXPECT_EQ(dim.at<uint8_t>(0, 0), 6) << view;
    }
}

// Depth of the sphere (radius 1 at the origin) along each pixel's ray, from the ray-sphere equation. Also
// checks the pixel convention (no half-pixel offset) and that depth is Euclidean distance, not camera z.
TEST(SynthScene, SphereDepthMatchesTheAnalyticSphere) {
    const fs::path dir = Small_Sphere();
    const TrueCameras tc = Read_Cameras(dir);
    ASSERT_EQ(tc.cams.size(), 8u);
    for (const Cam& cam : tc.cams) {
        const DepthMap dm = Depth_Of(dir, cam);
        ASSERT_EQ(dm.w, tc.w);
        ASSERT_EQ(dm.h, tc.h);
        double o[3];
        cam.Centre(o);
        int hits = 0;
        double worst = 0.0;
        for (int row = 0; row < dm.h; ++row)
            for (int col = 0; col < dm.w; ++col) {
                double d[3];
                cam.Ray(col, row, d);
                const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
                const double oo = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
                const double rho =
                    std::sqrt(std::max(0.0, oo - b * b));  // distance of the ray from the centre
                const float got = dm.at(col, row);
                if (rho < 0.999) {  // well inside the silhouette: the inscribed mesh is hit
                    const double expected = -b - std::sqrt(1.0 - rho * rho);
                    ASSERT_GT(got, 0.0f) << cam.name << " pixel " << col << "," << row;
                    // The mesh lies within 6e-5 inside the sphere; along an oblique ray that grows.
                    const double cos_incidence = std::sqrt(1.0 - rho * rho);
                    const double error = std::fabs(got - expected);
                    EXPECT_LT(error, 1e-4 / cos_incidence) << cam.name << " pixel " << col << "," << row;
                    worst = std::max(worst, error * cos_incidence);
                    ++hits;
                } else if (rho > 1.0) {
                    ASSERT_EQ(got, 0.0f) << cam.name << " pixel " << col << "," << row;
                }
            }
        EXPECT_GT(hits, dm.w * dm.h / 4) << cam.name;  // the sphere fills most of the view
        EXPECT_LT(worst, 1e-4);
    }
}

// Which facets of a mesh may contain a point: a hash grid over the facets' boxes.
class Facet_Grid {
  public:
    Facet_Grid(const Ply& ply, double cell) : ply_(ply), cell_(cell) {
        for (size_t f = 0; f < ply.f.size() / 3; ++f) {
            long lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                double mn = 1e300, mx = -1e300;
                for (int k = 0; k < 3; ++k) {
                    mn = std::min(mn, ply.v[3 * ply.f[3 * f + k] + a]);
                    mx = std::max(mx, ply.v[3 * ply.f[3 * f + k] + a]);
                }
                lo[a] = Cell(mn - 1e-4);
                hi[a] = Cell(mx + 1e-4);
            }
            for (long i = lo[0]; i <= hi[0]; ++i)
                for (long j = lo[1]; j <= hi[1]; ++j)
                    for (long k = lo[2]; k <= hi[2]; ++k) cells_[Key(i, j, k)].push_back(int(f));
        }
    }
    // Distance from X to the plane of the nearest facet of its cell whose triangle contains X's foot point.
    double Distance_To_Surface(const double X[3]) const {
        const auto it = cells_.find(Key(Cell(X[0]), Cell(X[1]), Cell(X[2])));
        double best = 1e300;
        if (it == cells_.end()) return best;
        for (int f : it->second) {
            const double* a = &ply_.v[3 * ply_.f[3 * f]];
            const double* b = &ply_.v[3 * ply_.f[3 * f + 1]];
            const double* c = &ply_.v[3 * ply_.f[3 * f + 2]];
            const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                         e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const double p[3] = {X[0] - a[0], X[1] - a[1], X[2] - a[2]};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            if (nn <= 0.0) continue;
            const double dist = std::fabs(p[0] * n[0] + p[1] * n[1] + p[2] * n[2]) / std::sqrt(nn);
            // Barycentric coordinates of the foot point.
            const double d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
            const double d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
            const double d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
            const double p1 = p[0] * e1[0] + p[1] * e1[1] + p[2] * e1[2];
            const double p2 = p[0] * e2[0] + p[1] * e2[1] + p[2] * e2[2];
            const double den = d11 * d22 - d12 * d12;
            const double s = (d22 * p1 - d12 * p2) / den, t = (d11 * p2 - d12 * p1) / den;
            if (s >= -1e-6 && t >= -1e-6 && s + t <= 1.0 + 1e-6) best = std::min(best, dist);
        }
        return best;
    }

  private:
    long Cell(double x) const { return long(std::floor(x / cell_)); }
    static uint64_t Key(long i, long j, long k) {
        return (uint64_t(i + (1 << 20)) << 42) | (uint64_t(j + (1 << 20)) << 21) | uint64_t(k + (1 << 20));
    }
    const Ply& ply_;
    double cell_;
    std::map<uint64_t, std::vector<int>> cells_;
};

// Truth, depth maps and cameras agree: every pixel with a depth back-projects onto the true surface, and a
// good share of the true vertices in view are seen at their distance; the true mesh is closed and oriented
// outwards.
TEST(SynthScene, TrueMeshAgreesWithDepthMaps) {
    for (const fs::path& dir : {Small_Temple(), Small_Blob()}) {
        SCOPED_TRACE(dir.string());
        const Ply ply = Read_Ply(dir / "truth.ply");
        const size_t nv = ply.v.size() / 3, nf = ply.f.size() / 3;
        ASSERT_GT(nf, 1000u);
        std::map<std::pair<int, int>, int> directed;
        double volume = 0.0;
        for (size_t i = 0; i < nf; ++i) {
            const int* t = &ply.f[3 * i];
            for (int k = 0; k < 3; ++k) {
                ASSERT_LT(size_t(t[k]), nv);
                ++directed[{t[k], t[(k + 1) % 3]}];
            }
            const double* a = &ply.v[3 * t[0]];
            const double* b = &ply.v[3 * t[1]];
            const double* c = &ply.v[3 * t[2]];
            volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0])) /
                      6.0;
        }
        // Closed and consistently oriented: every directed edge once, and its reverse once.
        for (const auto& [e, count] : directed) {
            ASSERT_EQ(count, 1);
            ASSERT_EQ(directed.count({e.second, e.first}), 1u);
        }
        EXPECT_GT(volume, 0.5);

        const Facet_Grid grid(ply, 0.05);
        const TrueCameras tc = Read_Cameras(dir);
        for (const Cam& cam : tc.cams) {
            const DepthMap dm = Depth_Of(dir, cam);
            double o[3];
            cam.Centre(o);
            int on_surface = 0, off_surface = 0;
            for (int row = 0; row < dm.h; row += 2)
                for (int col = 0; col < dm.w; col += 2) {
                    const float depth = dm.at(col, row);
                    if (depth == 0.0f) continue;
                    double d[3];
                    cam.Ray(col, row, d);
                    const double X[3] = {o[0] + depth * d[0], o[1] + depth * d[1], o[2] + depth * d[2]};
                    // Depths are float: about 3e-7 of rounding at these distances.
                    if (grid.Distance_To_Surface(X) < 2e-6)
                        ++on_surface;
                    else
                        ++off_surface;
                }
            EXPECT_GT(on_surface, dm.w * dm.h / 40) << cam.name;
            EXPECT_EQ(off_surface, 0) << cam.name;

            int in_view = 0, seen = 0;
            for (size_t i = 0; i < nv; ++i) {
                const double* X = &ply.v[3 * i];
                double u, v;
                if (!cam.Project(X, u, v) || u < 0 || v < 0 || u > dm.w - 1 || v > dm.h - 1) continue;
                ++in_view;
                const float depth = dm.at(int(std::lround(u)), int(std::lround(v)));
                const double dist = std::sqrt((X[0] - o[0]) * (X[0] - o[0]) + (X[1] - o[1]) * (X[1] - o[1]) +
                                              (X[2] - o[2]) * (X[2] - o[2]));
                if (std::fabs(depth - dist) < 0.01 * dist) ++seen;
            }
            // Less than half of a closed surface faces a camera, and occlusion (the temple's cella, columns
            // and underside) hides some of that.
            EXPECT_GT(seen, in_view / 6) << cam.name;
        }
    }
}

TEST(SynthScene, ImagesAreTexturedOverAPlainDarkBackground) {
    const struct {
        fs::path dir;
        int channels;
    } cases[] = {{Small_Sphere(), 1}, {Small_Temple(), 3}};
    for (const auto& c : cases) {
        const TrueCameras tc = Read_Cameras(c.dir);
        const Cam& cam = tc.cams[1];
        const cv::Mat img = cv::imread((c.dir / "images" / cam.name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.cols, tc.w);
        ASSERT_EQ(img.rows, tc.h);
        ASSERT_EQ(img.channels(), c.channels);
        cv::Mat grey;
        if (c.channels == 3)
            cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
        else
            grey = img;
        const DepthMap dm = Depth_Of(c.dir, cam);
        EXPECT_EQ(grey.at<uint8_t>(0, 0), 12);
        // Half resolution, as the stereo matches: 7 x 7 windows wholly on the object must carry texture.
        cv::Mat half;
        cv::resize(grey, half, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
        int windows = 0, textured = 0;
        for (int r = 3; r + 3 < half.rows; r += 4)
            for (int col = 3; col + 3 < half.cols; col += 4) {
                bool on_object = true;
                for (int dr = -4; dr <= 4 && on_object; ++dr)
                    for (int dc = -4; dc <= 4 && on_object; ++dc) {
                        const int R = std::clamp(2 * (r + dr), 0, dm.h - 1),
                                  C = std::clamp(2 * (col + dc), 0, dm.w - 1);
                        on_object = dm.at(C, R) > 0.0f;
                    }
                if (!on_object) continue;
                cv::Scalar mean, sd;
                cv::meanStdDev(half(cv::Rect(col - 3, r - 3, 7, 7)), mean, sd);
                ++windows;
                if (sd[0] > 4.0) ++textured;
            }
        EXPECT_GT(windows, 100);
        EXPECT_GT(textured, windows * 85 / 100) << c.dir;
    }
}

// The textured backdrop takes the place of the plain background: textured, and at its documented place (the
// inside of a level-4 icosphere of radius 10.5 around the object). The object keeps its depth and, away from
// its silhouette, its pixels; the truth, the cameras and the sparse points stay those of the object.
TEST(SynthScene, TexturedBackdropFillsTheBackgroundAndLeavesTheObjectAlone) {
    const fs::path plain = Small_Sphere();
    const fs::path textured = Scene_Dir(
        "sphere_backdrop", "--preset small --object sphere --rig ring --seed 3 --backdrop textured");
    for (const char* file : {"truth.ply", "cameras_true.txt", "sparse/points3D.txt", "bundle.out"})
        EXPECT_TRUE(Read_All(plain / file) == Read_All(textured / file)) << file;
    const TrueCameras tc = Read_Cameras(plain);
    ASSERT_EQ(tc.cams.size(), 8u);
    for (const Cam& cam : tc.cams) {
        SCOPED_TRACE(cam.name);
        const DepthMap a = Depth_Of(plain, cam), b = Depth_Of(textured, cam);
        const cv::Mat img_a = cv::imread((plain / "images" / cam.name).string(), cv::IMREAD_GRAYSCALE);
        const cv::Mat img_b = cv::imread((textured / "images" / cam.name).string(), cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(img_b.cols, tc.w);
        ASSERT_EQ(img_b.rows, tc.h);
        double o[3];
        cam.Centre(o);
        int object = 0, depth_changed = 0, interior = 0, pixel_changed = 0, backdrop = 0, off_backdrop = 0;
        for (int row = 0; row < a.h; ++row)
            for (int col = 0; col < a.w; ++col) {
                if (a.at(col, row) > 0.0f) {
                    ++object;
                    depth_changed += b.at(col, row) != a.at(col, row);
                    bool inside = true;
                    for (int dr = -1; dr <= 1; ++dr)
                        for (int dc = -1; dc <= 1; ++dc)
                            inside = inside && a.at(std::clamp(col + dc, 0, a.w - 1),
                                                    std::clamp(row + dr, 0, a.h - 1)) > 0.0f;
                    if (!inside) continue;  // a silhouette pixel mixes object and backdrop
                    ++interior;
                    pixel_changed += img_a.at<uint8_t>(row, col) != img_b.at<uint8_t>(row, col);
                    continue;
                }
                ++backdrop;
                // The facets of the icosphere lie within 0.2 % inside its sphere.
                double d[3];
                cam.Ray(col, row, d);
                const float depth = b.at(col, row);
                const double X[3] = {o[0] + depth * d[0], o[1] + depth * d[1], o[2] + depth * d[2]};
                const double r = std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2]);
                off_backdrop += !(r > 10.5 * 0.998 && r < 10.5 * (1.0 + 1e-6));
            }
        EXPECT_GT(object, a.w * a.h / 4);
        EXPECT_EQ(depth_changed, 0);
        EXPECT_GT(interior, object * 9 / 10);
        EXPECT_EQ(pixel_changed, 0);
        EXPECT_GT(backdrop, a.w * a.h / 4);
        EXPECT_EQ(off_backdrop, 0);

        // Texture where the plain scene has its uniform background: 7 x 7 windows at half resolution, as the
        // stereo matches, wholly on the backdrop.
        cv::Mat half;
        cv::resize(img_b, half, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
        int windows = 0, textured_windows = 0;
        for (int r = 3; r + 3 < half.rows; r += 4)
            for (int c = 3; c + 3 < half.cols; c += 4) {
                bool on_backdrop = true;
                for (int dr = -4; dr <= 4 && on_backdrop; ++dr)
                    for (int dc = -4; dc <= 4 && on_backdrop; ++dc)
                        on_backdrop = a.at(std::clamp(2 * (c + dc), 0, a.w - 1),
                                           std::clamp(2 * (r + dr), 0, a.h - 1)) == 0.0f;
                if (!on_backdrop) continue;
                cv::Scalar mean, sd;
                cv::meanStdDev(half(cv::Rect(c - 3, r - 3, 7, 7)), mean, sd);
                ++windows;
                textured_windows += sd[0] > 4.0;
            }
        EXPECT_GT(windows, 50);
        EXPECT_GT(textured_windows, windows * 85 / 100);
    }
}

TEST(SynthScene, SameSeedGivesTheSameFilesWhateverTheThreadCount) {
    const std::string args = "--preset small --object box --rig hemisphere --views 5 --seed 11";
    ASSERT_EQ(Run_Synth(args + " --out det_a", "OMP_NUM_THREADS=1"), 0);
    ASSERT_EQ(Run_Synth(args + " --out det_b", "OMP_NUM_THREADS=3"), 0);
    ASSERT_EQ(Run_Synth("--preset small --object box --rig hemisphere --views 5 --seed 12 --out det_c"), 0);
    const fs::path a = Work_Dir() / "det_a", b = Work_Dir() / "det_b", c = Work_Dir() / "det_c";
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), a);
        std::string text_a = Read_All(entry.path()), text_b = Read_All(b / rel);
        // The scene and NVM files name the images under the output folder as given.
        for (size_t p = 0; (p = text_b.find("det_b/", p)) != std::string::npos;)
            text_b.replace(p, 6, "det_a/");
        EXPECT_TRUE(text_a == text_b) << rel;
        ++compared;
    }
    EXPECT_GE(compared, 20);
    EXPECT_NE(Read_All(a / "images/view_000.png"), Read_All(c / "images/view_000.png"));
    EXPECT_NE(Read_All(a / "sparse.nvm"), Read_All(c / "sparse.nvm"));
}

// The NVM cameras are the true ones in the reader's conventions, and every observation is the projection of
// its point plus noise of about 0.3 pixels, in a view where the point is not hidden.
TEST(SynthScene, SparseObservationsLieWithinTheNoiseOfTheProjections) {
    const fs::path dir = Small_Temple();
    const TrueCameras tc = Read_Cameras(dir);
    const NvmModel nvm = Read_Nvm(dir / "sparse.nvm");
    ASSERT_EQ(nvm.names.size(), tc.cams.size());
    for (size_t i = 0; i < tc.cams.size(); ++i) {
        const Cam& cam = tc.cams[i];
        EXPECT_EQ(nvm.names[i], "temple/images/" + cam.name);
        EXPECT_TRUE(fs::exists(Scenes_Dir() / nvm.names[i]));
        EXPECT_DOUBLE_EQ(nvm.f[i], cam.fx);
        EXPECT_EQ(cam.fx, cam.fy);
        EXPECT_EQ(cam.cx, tc.w / 2);
        EXPECT_EQ(cam.cy, tc.h / 2);
        double R[9], c[3];
        Quaternion_Rotation(nvm.q[i], R);
        cam.Centre(c);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], cam.R[k], 1e-12);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(nvm.c[i][k], c[k], 1e-12);
    }
    std::vector<DepthMap> depth;
    for (const Cam& cam : tc.cams) depth.push_back(Depth_Of(dir, cam));

    ASSERT_GT(nvm.points.size(), 500u);
    double sum_sq = 0.0, worst = 0.0;
    int count = 0, hidden = 0;
    std::vector<int> next_feature(tc.cams.size(), 0);
    for (const SparsePoint& p : nvm.points) {
        ASSERT_GE(p.m.size(), 2u);
        for (const Measurement& m : p.m) {
            ASSERT_GE(m.cam, 0);
            ASSERT_LT(size_t(m.cam), tc.cams.size());
            EXPECT_EQ(m.feature, next_feature[m.cam]++);
            const Cam& cam = tc.cams[m.cam];
            double u, v;
            ASSERT_TRUE(cam.Project(p.X, u, v));
            const double du = m.x + cam.cx - u,
                         dv = m.y + cam.cy - v;  // NVM measures from the principal point
            sum_sq += du * du + dv * dv;
            count += 2;
            worst = std::max({worst, std::fabs(du), std::fabs(dv)});
            // Visibility: the depth at the nearest pixel matches the distance of the point.
            const DepthMap& dm = depth[m.cam];
            const int col = std::clamp(int(std::lround(u)), 0, dm.w - 1),
                      row = std::clamp(int(std::lround(v)), 0, dm.h - 1);
            double o[3];
            cam.Centre(o);
            const double dist =
                std::sqrt((p.X[0] - o[0]) * (p.X[0] - o[0]) + (p.X[1] - o[1]) * (p.X[1] - o[1]) +
                          (p.X[2] - o[2]) * (p.X[2] - o[2]));
            if (dm.at(col, row) < dist * 0.98) ++hidden;
        }
    }
    const double rms = std::sqrt(sum_sq / count);
    EXPECT_GT(rms, 0.27);
    EXPECT_LT(rms, 0.33);
    EXPECT_LT(worst, 6 * 0.3);
    EXPECT_LT(hidden, count / 2 / 100) << "observations of points hidden from their view";

    // The Bundler file holds the same cameras and observations in its own conventions: camera looking down
    // -z with y up (the reader negates rows 2 and 3 of R and t), image y upwards from the centre.
    std::ifstream in(dir / "bundle.out");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("# Bundle file v0.3", 0), 0u);
    size_t nc = 0, np = 0;
    in >> nc >> np;
    ASSERT_EQ(nc, tc.cams.size());
    ASSERT_EQ(np, nvm.points.size());
    for (const Cam& cam : tc.cams) {
        double f, k1, k2, B[9], b[3];
        in >> f >> k1 >> k2;
        for (double& x : B) in >> x;
        for (double& x : b) in >> x;
        EXPECT_DOUBLE_EQ(f, cam.fx);
        for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(k < 3 ? B[k] : -B[k], cam.R[k]);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(k < 1 ? b[k] : -b[k], cam.t[k]);
    }
    for (const SparsePoint& p : nvm.points) {
        double X[3];
        int rgb[3], n = 0;
        in >> X[0] >> X[1] >> X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> n;
        ASSERT_EQ(size_t(n), p.m.size());
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(X[k], p.X[k], 1e-6);
        for (const Measurement& m : p.m) {
            int cam = 0, feature = 0;
            double x, y;
            in >> cam >> feature >> x >> y;
            EXPECT_EQ(cam, m.cam);
            EXPECT_NEAR(x, m.x, 1e-5);
            EXPECT_NEAR(-y, m.y, 1e-5);
        }
    }
    EXPECT_TRUE(in);
    // The image list where the reader looks for it first (bundle.out -> bundle-list.txt), one line a camera.
    std::ifstream list(dir / "bundle-list.txt");
    for (const Cam& cam : tc.cams) {
        std::getline(list, line);
        EXPECT_EQ(line, "images/" + cam.name);
    }
    EXPECT_EQ(Read_All(dir / "bundle-list.txt"), Read_All(dir / "list.txt"));
}

// The text model uses the same cameras and observations, but its pixel centres sit at half-integers.
TEST(SynthScene, TextModelShiftsPixelsByHalfAPixel) {
    const fs::path dir = Small_Temple();
    const TrueCameras tc = Read_Cameras(dir);
    const NvmModel nvm = Read_Nvm(dir / "sparse.nvm");
    auto data_lines = [](const fs::path& p) {
        std::ifstream in(p);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            if (l.empty() || l[0] != '#') lines.push_back(l);
        return lines;
    };
    const auto cam_lines = data_lines(dir / "sparse/cameras.txt");
    ASSERT_EQ(cam_lines.size(), tc.cams.size());
    for (size_t i = 0; i < cam_lines.size(); ++i) {
        std::istringstream s(cam_lines[i]);
        int id, w, h;
        std::string model;
        double fx, fy, cx, cy;
        s >> id >> model >> w >> h >> fx >> fy >> cx >> cy;
        EXPECT_EQ(id, int(i) + 1);
        EXPECT_EQ(model, "PINHOLE");
        EXPECT_EQ(w, tc.w);
        EXPECT_EQ(h, tc.h);
        EXPECT_DOUBLE_EQ(fx, tc.cams[i].fx);
        EXPECT_DOUBLE_EQ(fy, tc.cams[i].fy);
        EXPECT_DOUBLE_EQ(cx, tc.cams[i].cx + 0.5);
        EXPECT_DOUBLE_EQ(cy, tc.cams[i].cy + 0.5);
    }
    // images.txt: a pose line and an observation line per image.
    const auto img_lines = data_lines(dir / "sparse/images.txt");
    ASSERT_EQ(img_lines.size(), 2 * tc.cams.size());
    std::map<std::pair<int, int>, std::pair<double, double>> observed;  // (image, point) -> (X, Y)
    std::vector<std::vector<int>> point_of_2d(tc.cams.size());
    for (size_t i = 0; i < tc.cams.size(); ++i) {
        std::istringstream s(img_lines[2 * i]);
        int id, cam_id;
        std::vector<double> q(4);
        double t[3];
        std::string name;
        s >> id >> q[0] >> q[1] >> q[2] >> q[3] >> t[0] >> t[1] >> t[2] >> cam_id >> name;
        EXPECT_EQ(id, int(i) + 1);
        EXPECT_EQ(cam_id, int(i) + 1);
        EXPECT_EQ(name, tc.cams[i].name);
        EXPECT_TRUE(fs::exists(dir / "sparse" / ".." / "images" / name));
        double R[9];
        Quaternion_Rotation(q, R);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], tc.cams[i].R[k], 1e-12);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(t[k], tc.cams[i].t[k]);
        std::istringstream o(img_lines[2 * i + 1]);
        double x, y;
        int pid;
        while (o >> x >> y >> pid) {
            observed[{int(i), pid}] = {x, y};
            point_of_2d[i].push_back(pid);
        }
    }
    // Every NVM measurement appears with the half-pixel shift, under the point's 1-based id.
    size_t matched = 0;
    for (size_t k = 0; k < nvm.points.size(); ++k)
        for (const Measurement& m : nvm.points[k].m) {
            const auto it = observed.find({m.cam, int(k) + 1});
            ASSERT_NE(it, observed.end());
            const Cam& cam = tc.cams[m.cam];
            EXPECT_NEAR(it->second.first, m.x + cam.cx + 0.5, 1e-5);
            EXPECT_NEAR(it->second.second, m.y + cam.cy + 0.5, 1e-5);
            ++matched;
        }
    EXPECT_EQ(matched, observed.size());
    // points3D.txt: the track entries point back at the 2D observations of the same point.
    const auto pt_lines = data_lines(dir / "sparse/points3D.txt");
    ASSERT_EQ(pt_lines.size(), nvm.points.size());
    for (size_t k = 0; k < pt_lines.size(); ++k) {
        std::istringstream s(pt_lines[k]);
        int id, r, g, b, image, idx;
        double X[3], error;
        s >> id >> X[0] >> X[1] >> X[2] >> r >> g >> b >> error;
        EXPECT_EQ(id, int(k) + 1);
        EXPECT_GT(error, 0.0);
        EXPECT_LT(error, 2.0);
        size_t track = 0;
        while (s >> image >> idx) {
            ASSERT_GE(image, 1);
            ASSERT_LE(size_t(image), tc.cams.size());
            ASSERT_LT(size_t(idx), point_of_2d[image - 1].size());
            EXPECT_EQ(point_of_2d[image - 1][idx], id);
            ++track;
        }
        EXPECT_EQ(track, nvm.points[k].m.size());
    }
}

// The system's scene loader reads the scene file from the folder the generator ran in: images, the true
// cameras, a box around the truth and neighbour lists.
TEST(SynthScene, SceneFileLoadsWithTheSystemLoader) {
    const fs::path dir = Small_Sphere();
    const TrueCameras tc = Read_Cameras(dir);
    const fs::path cwd = fs::current_path();
    fs::current_path(Scenes_Dir());
    Scene scene;
    testing::internal::CaptureStdout();
    const Status st = Load_Scene(scene, "sphere/scene.txt");
    testing::internal::GetCapturedStdout();
    fs::current_path(cwd);
    ASSERT_TRUE(st.ok) << st.message;
    ASSERT_EQ(scene.cameraList.size(), tc.cams.size());
    for (size_t i = 0; i < tc.cams.size(); ++i) {
        EXPECT_EQ(scene.paths[i], "sphere/images/" + tc.cams[i].name);
        EXPECT_EQ(scene.imgList[i].cols, tc.w);
        EXPECT_EQ(scene.imgList[i].rows, tc.h);
        const Camera& c = scene.cameraList[i];
        for (int k = 0; k < 9; ++k) EXPECT_EQ(c.R[k], tc.cams[i].R[k]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.t[k], tc.cams[i].t[k]);
        EXPECT_EQ(c.fx, tc.cams[i].fx);
        EXPECT_EQ(c.cy, tc.cams[i].cy);
        // Neighbours: other views, nearest direction first.
        const auto& nb = scene.image_neighbors[i];
        ASSERT_GE(nb.size(), 2u);
        ASSERT_LE(nb.size(), 6u);
        double ci[3];
        tc.cams[i].Centre(ci);
        double last = -1.0;
        for (int j : nb) {
            ASSERT_NE(j, int(i));
            double cj[3];
            tc.cams[j].Centre(cj);
            const double cosang = (ci[0] * cj[0] + ci[1] * cj[1] + ci[2] * cj[2]) /
                                  std::sqrt((ci[0] * ci[0] + ci[1] * ci[1] + ci[2] * ci[2]) *
                                            (cj[0] * cj[0] + cj[1] * cj[1] + cj[2] * cj[2]));
            const double angle = std::acos(std::clamp(cosang, -1.0, 1.0));
            EXPECT_GE(angle, last - 1e-9);
            last = angle;
        }
    }
    // The box holds the unit sphere with a small margin.
    const auto& b = scene.BoundingBox;
    for (int a = 0; a < 3; ++a) {
        EXPECT_LT(b.min[a], -1.0f);
        EXPECT_GT(b.min[a], -1.3f);
        EXPECT_GT(b.max[a], 1.0f);
        EXPECT_LT(b.max[a], 1.3f);
    }
}

}  // namespace
