#include "init/box_caps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/scene.h"
#include "common/test_support.h"

namespace {

// A lid of 4 x 4 cells over [0, 1]^2 at height top (normals up, or down when flipped) and a wall below its
// x = 0 edge down to z = 0 (normal -x). Every vertex is seen by the one camera of cameras, 4 units above
// the lid with f = 500, so a matching pixel there is 0.008 wide.
TriMesh Lid_And_Wall(double top, bool flipped, std::vector<Camera>& cameras) {
    TriMesh mesh;
    const int n = 5;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            mesh.vertices.insert(mesh.vertices.end(), {i / 4.0f, j / 4.0f, float(top)});
    for (int j = 0; j < n; ++j) mesh.vertices.insert(mesh.vertices.end(), {0.0f, j / 4.0f, 0.0f});
    auto add = [&](int a, int b, int c) {
        if (flipped) std::swap(b, c);
        mesh.facets.insert(mesh.facets.end(), {a, b, c});
    };
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int v = j * n + i;
            add(v, v + 1, v + n + 1);
            add(v, v + n + 1, v + n);
        }
    for (int j = 0; j + 1 < n; ++j) {  // wall: lid vertex j * n over wall vertex 25 + j
        mesh.facets.insert(mesh.facets.end(), {j * n, (j + 1) * n, 25 + j + 1});
        mesh.facets.insert(mesh.facets.end(), {j * n, 25 + j + 1, 25 + j});
    }
    mesh.num_v = static_cast<int>(mesh.vertices.size() / 3);
    mesh.num_f = static_cast<int>(mesh.facets.size() / 3);
    mesh.vertex_colors.assign(3 * mesh.num_v, 100);
    mesh.vertex_infos.resize(mesh.num_v);
    for (VertexInfo& info : mesh.vertex_infos) info.point.proj2d.push_back(Proj2D{});
    Camera cam;  // at (0.5, 0.5, top + 4), looking down
    const double R[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    std::copy(R, R + 9, cam.R);
    cam.t[0] = -0.5;
    cam.t[1] = 0.5;
    cam.t[2] = top + 4.0;
    cam.fx = cam.fy = 500.0;
    cameras = {cam};
    return mesh;
}

// count depths on a grid over the lid, at height z.
std::vector<Vec3d> Depths_Over_Lid(int count, double z) {
    std::vector<Vec3d> points;
    for (int k = 0; k < count; ++k)
        points.push_back({(k % 20 + 0.5) / 20.0, ((k / 20) % 20 + 0.5) / 20.0, z});
    return points;
}

}  // namespace

// The lid lies on the box's top face where depths show the surface going on above it: its 32 facets go,
// the wall stays, in order. A lid the box holds with a margin, a lid facing into the box, and a lid with
// only stray depths above it (under 4 per corner) all stay, and the mesh is left exactly as it was.
TEST(OpenBoxFaceCaps, RemovesLidsOnTheFacesWhereTheSurfaceGoesOn) {
    const Box3 box = {{-0.5f, -0.5f, -1.0f}, {1.5f, 1.5f, 1.0f}};
    const struct {
        const char* what;
        double top;
        bool flipped;
        int depths;
        int removed;
    } cases[] = {
        {"lid on the face, surface goes on", 1.0, false, 400, 32},
        {"lid on the face, 1 % of the extent below it", 0.98, false, 400, 32},
        {"lid 5 % of the extent below the face", 0.9, false, 400, 0},
        {"lid facing into the box", 1.0, true, 400, 0},
        {"lid on the face, stray depths above", 1.0, false, 60, 0},
        {"lid on the face, no depth above", 1.0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Camera> cameras;
        TriMesh mesh = Lid_And_Wall(c.top, c.flipped, cameras);
        const TriMesh before = mesh;
        int removed = -1;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Open_Box_Face_Caps(mesh, cameras, box, Depths_Over_Lid(c.depths, 1.03), &removed));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(removed, c.removed);
        if (c.removed == 0) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(mesh.facets, before.facets);
            continue;
        }
        EXPECT_EQ(out, "opened the surface at the faces of the bounding box: 32 facets removed\n");
        ASSERT_EQ(mesh.num_f, 8);
        EXPECT_EQ(std::vector<int>(mesh.facets.begin(), mesh.facets.end()),
                  std::vector<int>(before.facets.end() - 24, before.facets.end()));
        EXPECT_EQ(mesh.vertices, before.vertices);
    }
    // Depths below the face are no evidence that the surface goes on beyond it.
    std::vector<Camera> cameras;
    TriMesh mesh = Lid_And_Wall(1.0, false, cameras);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Open_Box_Face_Caps(mesh, cameras, box, Depths_Over_Lid(400, 0.97)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mesh.num_f, 40);
}

TEST(OpenBoxFaceCaps, RefusesAMeshWhoseFacetsNameMissingVertices) {
    std::vector<Camera> cameras;
    TriMesh mesh = Lid_And_Wall(1.0, false, cameras);
    mesh.facets[5] = mesh.num_v;
    testing::internal::CaptureStdout();
    const Status st = Open_Box_Face_Caps(mesh, cameras, {{-1, -1, -1}, {2, 2, 1}}, {});
    const std::string out = testing::internal::GetCapturedStdout();
    kelvane_test::Expect_Failed_With_Line(
        st, out, "Error: Open_Box_Face_Caps: the mesh's arrays do not match its counts");
}

namespace {

// Area of the facets facing up (within 45 degrees) with every corner within 20 % of the box's height of its
// top face.
double Lid_Area_At_Top(const TriMesh& mesh, float top, float height) {
    double area = 0.0;
    for (int f = 0; f < mesh.num_f; ++f) {
        Vec3d p[3];
        bool near = true;
        for (int k = 0; k < 3; ++k) {
            const float* v = &mesh.vertices[3 * mesh.facets[3 * f + k]];
            p[k] = {v[0], v[1], v[2]};
            near = near && top - v[2] <= 0.2f * height;
        }
        const Vec3d normal = Cross(p[1] - p[0], p[2] - p[0]);
        if (near && normal.z > 0.7 * Norm(normal)) area += 0.5 * Norm(normal);
    }
    return area;
}

}  // namespace

// A textured box (height 0.8) whose scene box cuts it at z = -0.25 and 0.25: the mesh is open at both
// faces, where lids closed it before. With the generator's own box, 5 % larger than the
// object, nothing touches a face and the pass leaves the mesh alone.
TEST(OpenBoxFaceCaps, InitLeavesAnObjectCutByTheBoxOpenAtTheFaces) {
    kelvane_test::TempDir dir;
    const auto synth =
        kelvane_test::Run_Program("Kelvane_synth", "--preset small --object box --out " + (dir / "s"));
    ASSERT_EQ(synth.status, 0) << synth.output;
    // The box line follows the cameras' lines and an empty line.
    std::istringstream in(kelvane_test::Read_File(dir / "s/scene.txt"));
    std::ostringstream cut;
    std::string line;
    int n = -1, lines = 0;
    while (std::getline(in, line)) {
        if (n < 0 && !line.empty()) n = std::stoi(line);
        if (!line.empty() && ++lines == n + 2) {
            std::istringstream b(line);
            float x0, x1, y0, y1;
            b >> x0 >> x1 >> y0 >> y1;
            line = std::to_string(x0) + " " + std::to_string(x1) + " " + std::to_string(y0) + " " +
                   std::to_string(y1) + " -0.25 0.25";
        }
        cut << line << "\n";
    }
    std::ofstream(dir / "cut.txt") << cut.str();

    const auto whole =
        kelvane_test::Run_Program("Kelvane_init", (dir / "s/scene.txt") + " " + (dir / "whole.ply"));
    ASSERT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(whole.output.find("opened the surface"), std::string::npos) << whole.output;

    const auto r = kelvane_test::Run_Program("Kelvane_init", (dir / "cut.txt") + " " + (dir / "cut.ply"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\nopened the surface at the faces of the bounding box: "), std::string::npos)
        << r.output;
    TriMesh mesh;
    ASSERT_TRUE(Load_PLY(mesh, dir / "cut.ply"));
    // Before, lids of 1.3 (top) and 0.08 (bottom) closed the cut, whose section is 1.9 x 1.7.
    EXPECT_LT(Lid_Area_At_Top(mesh, 0.25f, 0.5f), 0.02);
    TriMesh flipped = mesh;  // the bottom face, seen upside down
    for (int k = 0; k < flipped.num_v; ++k) flipped.vertices[3 * k + 2] *= -1.0f;
    for (int f = 0; f < flipped.num_f; ++f) std::swap(flipped.facets[3 * f + 1], flipped.facets[3 * f + 2]);
    EXPECT_LT(Lid_Area_At_Top(flipped, 0.25f, 0.5f), 0.02);
    EXPECT_GT(mesh.num_f, 300);
}
