// Merging tiles: the cut at the core boxes, the welded seams, and a tile without a mesh.
#include "tools/tiles/merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "common/atomic_file.h"
#include "common/ply.h"
#include "common/test_support.h"

namespace {

// A sphere of radius 1 from a subdivided icosahedron, turned by angle about the axis (1, 2, 3).
TriMesh Sphere(int level, double angle) {
    // The golden ratio places the twelve corners of a regular icosahedron. Each level turns one
    // facet into four, so level 3 has 1280 facets and level 4 has 5120.
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> v = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    std::vector<int> f = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2, 10, 7,
                          6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10,
                          8, 6, 7, 9, 8, 1};
    auto unit = [](std::array<double, 3> p) {
        const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / n, p[1] / n, p[2] / n};
    };
    for (auto& p : v) p = unit(p);
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<int, int>, int> mid;
        // Returns the vertex halfway along an edge, pushed out to the sphere. The sorted pair as
        // key gives the facets on both sides the same vertex, which keeps the mesh closed. The sum
        // needs no halving, as unit sets the length.
        auto m = [&](int a, int b) {
            const auto key = std::minmax(a, b);
            const auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            v.push_back(unit({v[a][0] + v[b][0], v[a][1] + v[b][1], v[a][2] + v[b][2]}));
            return mid[key] = int(v.size()) - 1;
        };
        std::vector<int> next;
        for (size_t i = 0; i < f.size(); i += 3) {
            const int a = f[i], b = f[i + 1], c = f[i + 2], ab = m(a, b), bc = m(b, c), ca = m(c, a);
            // Three corner facets and the middle one, all turning like the facet they replace.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f.swap(next);
    }
    // Rodrigues' rotation.
    const double k[3] = {1 / std::sqrt(14.0), 2 / std::sqrt(14.0), 3 / std::sqrt(14.0)};
    const double c = std::cos(angle), s = std::sin(angle);
    TriMesh mesh;
    for (const auto& p : v) {
        const double kp = k[0] * p[0] + k[1] * p[1] + k[2] * p[2];
        const double cr[3] = {k[1] * p[2] - k[2] * p[1], k[2] * p[0] - k[0] * p[2], k[0] * p[1] - k[1] * p[0]};
        for (int a = 0; a < 3; ++a) mesh.vertices.push_back(float(p[a] * c + cr[a] * s + k[a] * kp * (1 - c)));
    }
    mesh.facets = f;
    mesh.num_v = int(v.size());
    mesh.num_f = int(f.size() / 3);
    return mesh;
}

// Half the length of the cross product of two edges, summed over the facets. The tests use it to
// notice lost or doubled surface.
double Area(const TriMesh& m) {
    double area = 0.0;
    for (int i = 0; i < m.num_f; ++i) {
        const float* a = &m.vertices[3 * m.facets[3 * i]];
        const float* b = &m.vertices[3 * m.facets[3 * i + 1]];
        const float* c = &m.vertices[3 * m.facets[3 * i + 2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
        area += 0.5 * std::sqrt(x * x + y * y + z * z);
    }
    return area;
}

struct Topology {
    int open_edges = 0, overshared_edges = 0, edges = 0;
};

// Counts edge uses separately from the merging code, so that it can check the figures reported
// there. One use means a border; more than two means that layers touch.
Topology Edges(const TriMesh& m) {
    std::map<std::pair<int, int>, int> uses;
    for (int i = 0; i < m.num_f; ++i)
        for (int k = 0; k < 3; ++k) ++uses[std::minmax(m.facets[3 * i + k], m.facets[3 * i + (k + 1) % 3])];
    Topology t;
    t.edges = int(uses.size());
    for (const auto& [e, n] : uses) {
        t.open_edges += n == 1;
        t.overshared_edges += n > 2;
    }
    return t;
}

// Leaves a margin of 0.1 around the unit sphere, so that the scene's own faces stay clear of the
// surface.
const Box kScene = {{-1.1f, -1.1f, -1.1f}, {1.1f, 1.1f, 1.1f}};

TEST(ClipToCore, KeepsExactlyTheCoreAndCutsFacetsAtItsInnerFaces) {
    const TriMesh sphere = Sphere(3, 0.3);
    const float c = 0.1f;
    Box below = kScene, above = kScene;
    // The two boxes share the plane x = c, and their other faces coincide with the scene's, so
    // each call makes a single cut.
    below.max.x = above.min.x = c;
    TriMesh a = sphere, b = sphere;
    Clip_To_Core(a, below, kScene, 1e-6f);
    Clip_To_Core(b, above, kScene, 1e-6f);
    for (int i = 0; i < a.num_f; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_LE(a.vertices[3 * a.facets[3 * i + k]], c);
    for (int i = 0; i < b.num_f; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_GE(b.vertices[3 * b.facets[3 * i + k]], c);
    EXPECT_NEAR(Area(a) + Area(b), Area(sphere), 1e-5 * Area(sphere));  // nothing lost, nothing twice
    // Cut facets share their new vertices: each part is open only along the cut.
    const Topology ta = Edges(a), tb = Edges(b);
    EXPECT_GT(ta.open_edges, 10);
    // Both parts come from the same mesh and the same plane, so the cut must leave equally many
    // open edges on each.
    EXPECT_EQ(ta.open_edges, tb.open_edges);
    EXPECT_EQ(ta.overshared_edges, 0);

    // A facet lying in the plane stays with the tile below it only; faces on the scene's box cut nothing.
    TriMesh flat;
    // The facet's three corners all have x = c. The fourth vertex belongs to no facet.
    flat.vertices = {c, 0, 0, c, 1, 0, c, 0, 1, 2, 0, 0};
    flat.facets = {0, 1, 2};
    flat.num_v = 4;
    flat.num_f = 1;
    TriMesh fa = flat, fb = flat;
    Clip_To_Core(fa, below, kScene, 1e-6f);
    Clip_To_Core(fb, above, kScene, 1e-6f);
    EXPECT_EQ(fa.num_f, 1);
    EXPECT_EQ(fb.num_f, 0);
    // A core equal to the scene's box has no face strictly inside it, so the facets must come back
    // unchanged and in order.
    TriMesh whole = sphere;
    Clip_To_Core(whole, kScene, kScene, 1e-6f);
    EXPECT_EQ(whole.facets, sphere.facets);
}

// Three tiles: one left of x = 0.1, the right side cut again at y = -0.2, so that three seams meet on a line.
std::vector<Box> Three_Cores() {
    // The left box meets both right ones along x = 0.1, and they meet each other along y = -0.2.
    // That makes two planes for three boxes, and the seams come together where x = 0.1 and y =
    // -0.2.
    Box left = kScene, right_low = kScene, right_high = kScene;
    left.max.x = right_low.min.x = right_high.min.x = 0.1f;
    right_low.max.y = right_high.min.y = -0.2f;
    return {left, right_low, right_high};
}

TEST(MergeMeshes, TheSameSurfaceInEveryTileWeldsBackIntoOneClosedMesh) {
    const TriMesh sphere = Sphere(4, 0.3);
    TriMesh out;
    SeamFigures fig;
    Merge_Meshes(Three_Cores(), {&sphere, &sphere, &sphere}, kScene, MergeOptions(), out, fig);
    EXPECT_EQ(fig.tiles_merged, 3);
    EXPECT_EQ(fig.tile_faces, 2);
    EXPECT_GT(fig.open_edges_before, 50);
    EXPECT_EQ(fig.open_edges, 0);
    // Where two tiles meet, about half of the seam vertices should disappear into the others; a
    // third leaves room for uneven matches.
    EXPECT_GT(fig.vertices_welded, fig.seam_vertices / 3);
    const Topology t = Edges(out);
    EXPECT_EQ(t.open_edges, 0);
    EXPECT_EQ(t.overshared_edges, 0);
    EXPECT_EQ(fig.edges, t.edges);
    // Vertices minus edges plus facets is 2 for a closed surface without handles, as for the
    // icosahedron: 12 - 30 + 20. A leftover crack or a stray piece would change the sum.
    EXPECT_EQ(out.num_v - t.edges + out.num_f, 2);  // one closed surface of genus 0
    EXPECT_NEAR(Area(out), Area(sphere), 1e-4 * Area(sphere));
}

TEST(MergeMeshes, DifferentTriangulationsOfOneSurfaceWeldWithoutCrackOrDoubleLayer) {
    // Each tile's mesh of the sphere has vertices of its own: the seams do not meet vertex for vertex.
    const TriMesh a = Sphere(4, 0.3), b = Sphere(4, 1.1), c = Sphere(4, 2.0);
    TriMesh out;
    SeamFigures fig;
    Merge_Meshes(Three_Cores(), {&a, &b, &c}, kScene, MergeOptions(), out, fig);
    const Topology t = Edges(out);
    EXPECT_GT(fig.open_edges_before, 100);
    // Allows one open edge in fifty to remain: of 200 before welding, 4 may be left.
    EXPECT_LE(fig.open_edges, fig.open_edges_before / 50) << fig.open_edges << " of " << fig.open_edges_before;
    // The mesh's open edges must all be those counted on tile faces, which shows that splitting
    // and welding opened nothing elsewhere.
    EXPECT_EQ(t.open_edges, fig.open_edges);
    EXPECT_EQ(t.overshared_edges, 0);
    EXPECT_NEAR(Area(out), Area(a), 2e-3 * Area(a));  // neither a gap nor a second layer along the seams
    for (int i = 0; i < out.num_v; ++i) {
        const float* p = &out.vertices[3 * i];
        // Welding moves vertices to a mean position and splitting puts them on straight edges,
        // both slightly off the sphere; one percent of the radius is the limit.
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0, 0.01);
    }
    // Without welding (a tolerance far below the gaps) the seams stay open.
    MergeOptions tight;
    tight.tolerance = 1e-7;
    SeamFigures open;
    Merge_Meshes(Three_Cores(), {&a, &b, &c}, kScene, tight, out, open);
    // Shows that the closed seams above are the work of welding: with next to no tolerance more
    // than half of the open edges remain.
    EXPECT_GT(open.open_edges, open.open_edges_before / 2);
}

class MergeTilesTest : public kelvane_test::TempDirTest {};

TEST_F(MergeTilesTest, ATileWithoutAMeshIsNamedAndTheOthersAreMergedAllTheSame) {
    Manifest m;
    m.scene = "scene.sfm";
    m.working_folder = dir_.string();
    m.box = kScene;
    const std::vector<Box> cores = Three_Cores();
    for (int k = 0; k < 3; ++k) {
        TileRecord t;
        t.name = "tile_00" + std::to_string(k);
        // The mesh is stored as a bare file name, which the program has to find next to the
        // manifest.
        t.core_box = t.box = cores[k];
        t.scene = t.name + ".sfm";
        t.init_mesh = t.name + "_init.ply";
        t.mesh = t.name + ".ply";
        m.tiles.push_back(t);
    }
    ASSERT_TRUE(Write_File_Atomically(Path("manifest.json"), [&](std::ostream& o) { return bool(o << Manifest_Text(m)); }).ok);
    const TriMesh sphere = Sphere(3, 0.3);
    ASSERT_TRUE(Save_PLY(sphere, Path("tile_000.ply")).ok);
    // No file is written for tile_001, so its region is the gap the program must report.
    ASSERT_TRUE(Save_PLY(sphere, Path("tile_002.ply")).ok);

    const auto r = kelvane_test::Run_Program("Kelvane_merge", Path("manifest.json") + " " + Path("out.ply"));
    // Status 1 although the output is written, since one tile is absent.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error: tile_001 is missing (it has no mesh " + Path("tile_001.ply") +
                            "): the region x 0.1 .. 1.1, y -1.1 .. -0.2, z -1.1 .. 1.1 is not in " + Path("out.ply") + "\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(kelvane_test::Figure(r.output, "tiles_merged"), 2);
    EXPECT_EQ(kelvane_test::Figure(r.output, "tiles_missing"), 1);
    EXPECT_EQ(kelvane_test::Figure(r.output, "open_edges_on_tile_faces"), 0);  // the faces of the gap do not count
    TriMesh out;
    ASSERT_TRUE(Load_PLY(out, Path("out.ply")).ok);
    for (int i = 0; i < out.num_v; ++i) {
        const float* p = &out.vertices[3 * i];
        // The comparisons are strict because vertices of the neighbouring tiles may lie exactly on
        // the faces of the gap.
        EXPECT_FALSE(p[0] > 0.1f && p[1] < -0.2f) << "a vertex in the missing region";
    }
    EXPECT_GT(Edges(out).open_edges, 0);  // the hole where tile_001 is missing

    // A damaged mesh counts as missing; no mesh at all writes nothing.
    std::ofstream(Path("tile_002.ply")) << "ply\nformat ascii 1.0\nelement vertex 3\n";
    // Now no tile can be loaded: the first file is removed, the second never existed and the third
    // breaks off in its header.
    std::filesystem::remove(Path("tile_000.ply"));
    const auto none = kelvane_test::Run_Program("Kelvane_merge", Path("manifest.json") + " " + Path("none.ply"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("Error: no tile has a mesh; nothing is written"), std::string::npos) << none.output;
    // The path follows the bracket directly, so the loader's own "Error: " must have been taken
    // off the reason.
    EXPECT_NE(none.output.find("Error: tile_002 is missing (" + Path("tile_002.ply") + ":"), std::string::npos)
        << none.output;
    EXPECT_FALSE(std::filesystem::exists(Path("none.ply")));
    // An unreadable manifest has to end the run with a message of its own, before any tile is
    // looked at.
    const auto bad = kelvane_test::Run_Program("Kelvane_merge", Path("missing.json") + " " + Path("none.ply"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("Error: " + Path("missing.json") + ": cannot be read"), std::string::npos);
}

}  // namespace
