// End to end on a small generated scene: the output options of Kelvane_init and Kelvane_refine (--binary,
// --points, --threads) and a scene far from the origin, which both programs handle in a local frame and
// write back in its own coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/scene_io.h"
#include "common/test_support.h"
#include "common/trimesh.h"

namespace {

using kelvane_test::Figure;
using kelvane_test::ProgramResult;
using kelvane_test::Read_File;
using kelvane_test::Run_Program;

constexpr double kOffset[3] = {4e5, 5e6, 100.0};

// The scene file at `from` moved by kOffset, every number at full precision: X' = X + d, t' = t - R d.
void Write_Moved_Scene(const std::string& from, const std::string& to) {
    std::ifstream in(from);
    std::ostringstream out;
    out.precision(17);
    int n = 0;
    in >> n;
    out << n << "\n\n";
    for (int i = 0; i < n; ++i) {
        std::string path;
        double v[16];
        in >> path;
        for (double& x : v) in >> x;
        for (int r = 0; r < 3; ++r)
            v[9 + r] -= v[3 * r] * kOffset[0] + v[3 * r + 1] * kOffset[1] + v[3 * r + 2] * kOffset[2];
        out << path;
        for (double x : v) out << ' ' << x;
        out << '\n';
    }
    for (int k = 0; k < 6; ++k) {
        double b = 0.0;
        in >> b;
        out << (k ? " " : "\n") << b + kOffset[k / 2];
    }
    out << "\n\n" << in.rdbuf();
    std::ofstream(to) << out.str();
}

TriMesh Load(const std::string& path, const Origin3d& origin = {}) {
    TriMesh mesh;
    testing::internal::CaptureStdout();
    const Status st = Load_PLY(mesh, path, origin);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.ok) << st.message;
    return mesh;
}

void Save_Near(const TriMesh& mesh, const std::string& path) {
    testing::internal::CaptureStdout();
    const Status st = Save_PLY(mesh, path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok) << st.message;
}

double Diagonal(const TriMesh& mesh) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < mesh.num_v; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::fmin(lo[a], mesh.vertices[3 * i + a]);
            hi[a] = std::fmax(hi[a], mesh.vertices[3 * i + a]);
        }
    return std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
}

// The share of the vertices of a that have a vertex of b within tolerance times the diagonal of a.
double Share_Of_Matched_Vertices(const TriMesh& a, const TriMesh& b, double tolerance) {
    const double limit = tolerance * Diagonal(a);
    int matched = 0;
    for (int i = 0; i < a.num_v; ++i) {
        const float* p = &a.vertices[3 * i];
        for (int k = 0; k < b.num_v; ++k) {
            const float* q = &b.vertices[3 * k];
            if (std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]) <= limit) {
                ++matched;
                break;
            }
        }
    }
    return a.num_v > 0 ? double(matched) / a.num_v : 0.0;
}

class UserOptionsTest : public kelvane_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const ProgramResult r =
            Run_Program("Kelvane_synth", "--preset small --size 160x120 --out " + Path("s"));
        ASSERT_EQ(r.status, 0) << r.output;
        scene_ = Path("s/scene.txt");
    }
    ProgramResult Init(const std::string& scene, const std::string& out, const std::string& options = "") {
        return Run_Program("Kelvane_init", scene + " " + Path(out) + " " + options);
    }
    std::string scene_;
};

TEST_F(UserOptionsTest, BinaryPointsAndThreadsKeepTheMesh) {
    ProgramResult r = Init(scene_, "ascii.ply");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\nKelvane_init running time: "), std::string::npos);
    EXPECT_NE(r.output.find("saving " + Path("ascii.ply") + "\nTime per stage: loading "), std::string::npos)
        << r.output;
    r = Init(scene_, "one.ply", "--threads 1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Read_File(Path("one.ply")), Read_File(Path("ascii.ply")));
    r = Init(scene_, "binary.ply", "--binary --threads=2 --points " + Path("points.ply"));
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string binary = Read_File(Path("binary.ply"));
    EXPECT_EQ(binary.rfind("ply\nformat binary_little_endian 1.0\nelement vertex ", 0), 0u);
    EXPECT_LT(binary.size(), Read_File(Path("ascii.ply")).size());
    const TriMesh a = Load(Path("ascii.ply")), b = Load(Path("binary.ply"));
    ASSERT_GT(a.num_f, 100);
    EXPECT_EQ(a.num_v, b.num_v);
    EXPECT_EQ(a.facets, b.facets);
    // The ASCII file keeps 6 significant digits of the coordinates the binary one holds exactly.
    for (int i = 0; i < 3 * a.num_v; ++i)
        ASSERT_NEAR(a.vertices[i], b.vertices[i], 5e-6 * std::fmax(1.0f, std::fabs(b.vertices[i]))) << i;

    // Every fused point, with its colour and views: the mesh's vertices are points that survived merging.
    const TriMesh points = Load(Path("points.ply"));
    const std::string text = Read_File(Path("points.ply"));
    EXPECT_NE(text.find("property uchar red\nproperty uchar green\nproperty uchar blue\nproperty int views\n"
                        "end_header\n"),
              std::string::npos);
    EXPECT_EQ(points.num_f, 0);
    EXPECT_GT(points.num_v, b.num_v);
    int found = 0;
    for (int i = 0; i < b.num_v; ++i)
        for (int k = 0; k < points.num_v; ++k)
            if (points.vertices[3 * k] == b.vertices[3 * i] && points.vertices[3 * k + 1] == b.vertices[3 * i + 1] &&
                points.vertices[3 * k + 2] == b.vertices[3 * i + 2]) {
                ++found;
                break;
            }
    EXPECT_EQ(found, b.num_v);
}

// The scene and its copy moved to map coordinates give the same meshes: init's vertices, moved back, agree
// within 1e-5 of the diagonal and measure the same (within 1 %) against the truth; refine of the same initial mesh (the
// descent amplifies the last-digit differences of the moved cameras) stays within 1 % of the diagonal.
TEST_F(UserOptionsTest, SceneFarFromTheOriginKeepsItsDetail) {
    Write_Moved_Scene(scene_, Path("moved.txt"));
    ProgramResult r = Init(scene_, "near.ply");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(Read_File(Path("near.ply")).find("\nproperty float x\n"), std::string::npos);
    r = Init(Path("moved.txt"), "far.ply");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The scene lies far from the origin: it is processed relative to (400000, 5000000, 100)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(Read_File(Path("far.ply")).find("\nproperty double x\nproperty double y\nproperty double z\n"),
              std::string::npos);
    const Origin3d d{kOffset[0], kOffset[1], kOffset[2]};
    const TriMesh near_mesh = Load(Path("near.ply")), far_back = Load(Path("far.ply"), d);
    ASSERT_GT(near_mesh.num_f, 100);
    // The last digits of the moved cameras can tip a merge of two points, so a vertex or two may differ.
    EXPECT_NEAR(far_back.num_v, near_mesh.num_v, 0.01 * near_mesh.num_v);
    EXPECT_GE(Share_Of_Matched_Vertices(near_mesh, far_back, 1e-5), 0.98);
    EXPECT_GE(Share_Of_Matched_Vertices(far_back, near_mesh, 1e-5), 0.98);
    Save_Near(far_back, Path("far_back.ply"));
    const std::string eval = " " + Path("s/truth.ply");
    const ProgramResult e_near = Run_Program("Kelvane_eval", Path("near.ply") + eval);
    const ProgramResult e_far = Run_Program("Kelvane_eval", Path("far_back.ply") + eval);
    for (const std::string key : {"accuracy_median", "accuracy_p90", "completeness"})
        EXPECT_NEAR(Figure(e_far.output, key), Figure(e_near.output, key), 0.01 * Figure(e_near.output, key))
            << key << "\n" << e_near.output << e_far.output;

    // The same initial mesh in both frames (written by the double writer), refined at the coarsest level.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Save_PLY(near_mesh, Path("near_moved.ply"), {false, d}).ok);
    testing::internal::GetCapturedStdout();
    r = Run_Program("Kelvane_refine", scene_ + " " + Path("near.ply") + " " + Path("near_r.ply") + " 0 2");
    ASSERT_EQ(r.status, 0) << r.output;
    r = Run_Program("Kelvane_refine", Path("moved.txt") + " " + Path("near_moved.ply") + " " + Path("far_r.ply") +
                                          " 0 2 --binary");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Read_File(Path("far_r.ply")).find("format binary_little_endian 1.0\nelement vertex "), 4u);
    const TriMesh near_r = Load(Path("near_r.ply")), far_r = Load(Path("far_r.ply"), d);
    EXPECT_NEAR(far_r.num_v, near_r.num_v, 0.01 * near_r.num_v);
    Save_Near(far_r, Path("far_r_back.ply"));
    const ProgramResult e = Run_Program("Kelvane_eval", Path("far_r_back.ply") + " " + Path("near_r.ply"));
    EXPECT_LT(Figure(e.output, "accuracy_p90"), 0.01 * Figure(e.output, "diagonal")) << e.output;
}

}  // namespace
