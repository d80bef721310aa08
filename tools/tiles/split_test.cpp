// Splitting a scene: which cameras see a box, the k-d plan of the tiles and the tiles' scene files.
#include "tools/tiles/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "common/scene_io.h"
#include "common/test_support.h"

namespace {

// A camera at centre looking along +y (image x along world +x, image y along world -z).
Camera Street_Camera(double x, double f, int w, int h) {
    Camera c;
    // The rows are the camera's axes in world terms: x stays x, y is -z and the viewing direction
    // is +y.
    const double R[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    for (int k = 0; k < 9; ++k) c.R[k] = R[k];
    const double centre[3] = {x, 0, 0};
    // t = -R C sends the centre to the camera's origin; for x = 2 it is (-2, 0, 0).
    for (int r = 0; r < 3; ++r) c.t[r] = -(R[3 * r] * centre[0] + R[3 * r + 1] * centre[1] + R[3 * r + 2] * centre[2]);
    c.fx = c.fy = f;
    c.cx = w / 2;
    c.cy = h / 2;
    return c;
}

// Looks along +z from the origin, with the rest of R and t left as Camera sets them. At depth z it
// sees x from -0.535 z to about 0.532 z, the numbers the cases below are built on.
Camera Identity_Camera() {
    Camera c;
    c.R[0] = c.R[4] = c.R[8] = 1.0;
    c.fx = c.fy = 300.0;
    c.cx = 160.0;
    c.cy = 120.0;
    return c;
}

// Whether a point of a fine grid over the box projects into the 320 x 240 image of the identity camera.
bool Sampled_Sees(const Camera& c, const Box& b) {
    // 25 steps per axis with both faces included, so 15625 points at most.
    constexpr int n = 24;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n; ++k) {
                const double x = b.min.x + (b.max.x - b.min.x) * i / n,
                             y = b.min.y + (b.max.y - b.min.y) * j / n,
                             z = b.min.z + (b.max.z - b.min.z) * k / n;
                // Points at or behind the camera plane must be skipped: dividing by a negative z
                // would mirror them into the image.
                if (z <= 0) continue;
                const double u = c.fx * x / z + c.cx, v = c.fy * y / z + c.cy;
                // The same half-pixel limits as Camera_Sees_Box, so that the two can be compared.
                if (u >= -0.5 && u <= 319.5 && v >= -0.5 && v <= 239.5) return true;
            }
    return false;
}

TEST(CameraSeesBox, ExactForBoxesInFrontBehindBesideAndAround) {
    const Camera c = Identity_Camera();
    // The cases take different ways through the test. The corner at x = 2.1, z = 4 projects to u =
    // 317.5, inside 319.5, while x = 2.2 at z = 3.1 gives about 373. The rod is found by its long
    // edges crossing the view. The wall and the box around the camera have no edge in view and are
    // found only by the image's corner rays.
    const struct {
        const char* what;
        Box box;  // min x, y, z, max x, y, z
        bool seen;
    } cases[] = {
        {"in front", {{-0.1f, -0.1f, 4}, {0.1f, 0.1f, 5}}, true},
        {"behind", {{-0.1f, -0.1f, -5}, {0.1f, 0.1f, -4}}, false},
        {"beside the view", {{10, -0.1f, 4}, {11, 0.1f, 5}}, false},
        {"a corner just inside the right edge", {{2.1f, -0.1f, 4}, {3, 0.1f, 4.1f}}, true},
        {"just beyond the right edge", {{2.2f, -0.1f, 3}, {3, 0.1f, 3.1f}}, false},
        {"a wall wider than the view, no corner or edge in it", {{-100, -100, 4}, {100, 100, 5}}, true},
        {"around the camera", {{-1, -1, -1}, {1, 1, 1}}, true},
        {"across the camera plane, beside", {{5, -1, -1}, {6, 1, 1}}, false},
        {"a rod across the view, its ends outside", {{-50, -0.01f, 5}, {50, 0.01f, 6}}, true},
    };
    for (const auto& k : cases) EXPECT_EQ(Camera_Sees_Box(c, 320, 240, k.box), k.seen) << k.what;

    // Whatever a fine sampling of a box finds in the image, the exact test finds too.
    std::mt19937 rng(7);
    // Boxes fall on all sides of the camera, many behind it or across its plane; the fixed seed
    // makes a failure repeatable.
    std::uniform_real_distribution<float> at(-8.0f, 8.0f), size(0.01f, 3.0f);
    int sampled_seen = 0;
    for (int i = 0; i < 400; ++i) {
        Box b;
        for (int a = 0; a < 3; ++a) {
            b.min[a] = at(rng);
            b.max[a] = b.min[a] + size(rng);
        }
        // Checked in one direction only, because the grid can step over a thin overlap that the
        // exact test rightly reports.
        if (Sampled_Sees(c, b)) {
            ++sampled_seen;
            EXPECT_TRUE(Camera_Sees_Box(c, 320, 240, b)) << i;
        }
    }
    // Guards against a loop that passes because hardly any box was in view.
    EXPECT_GT(sampled_seen, 20);
}

// 40 cameras on a line along a street 8 long, each seeing about 2 of it.
struct Street {
    std::vector<Camera> cameras;
    std::vector<cv::Size> sizes;
    // The street lies about 2 in front of the cameras, where 320 pixels at a focal length of 320
    // span about 2. Its length of 8 against 0.2 and 1 makes x the axis to be cut.
    Box box{{-4.0f, 1.9f, -0.5f}, {4.0f, 2.1f, 0.5f}};
    Street() {
        for (int i = 0; i < 40; ++i) {
            // Centres run from -3.9 to 3.9 in steps of 0.2, symmetric about 0, which lets halves
            // balance.
            cameras.push_back(Street_Camera(-4.0 + 8.0 * (i + 0.5) / 40, 320.0, 320, 240));
            sizes.emplace_back(320, 240);
        }
    }
};

TEST(PlanTiles, TilesPartitionTheBoxAndBalanceTheirCameras) {
    const Street s;
    // Covers no cut at all, even halving, and the uneven shares of 3 and 7. Even 7 tiles average 8
    // / 7 in length, more than the height of 1, so the cuts are expected to stay across x and the
    // tiles to come in street order.
    for (const int count : {1, 2, 3, 4, 7}) {
        SCOPED_TRACE(count);
        SplitOptions o;
        o.tiles = count;
        o.overlap = 0.1;
        std::vector<TilePlan> tiles;
        ASSERT_TRUE(Plan_Tiles(s.cameras, s.sizes, s.box, o, tiles).ok);
        ASSERT_EQ(int(tiles.size()), count);
        // Along the street in order, each tile starting exactly where the last one ends.
        EXPECT_EQ(tiles.front().core.min.x, s.box.min.x);
        EXPECT_EQ(tiles.back().core.max.x, s.box.max.x);
        size_t fewest = 1000, most = 0;
        for (size_t k = 0; k < tiles.size(); ++k) {
            const TilePlan& t = tiles[k];
            if (k > 0) {
                // Exact equality is right here, as both sides of a cut store the same float.
                EXPECT_EQ(t.core.min.x, tiles[k - 1].core.max.x);
            }
            for (const int a : {1, 2}) {
                EXPECT_EQ(t.core.min[a], s.box.min[a]);
                EXPECT_EQ(t.core.max[a], s.box.max[a]);
                EXPECT_EQ(t.box.min[a], s.box.min[a]);  // outer faces are not grown
                EXPECT_EQ(t.box.max[a], s.box.max[a]);
            }
            // The margin follows the tile's own length, so neighbours of different lengths reach
            // into each other by different amounts.
            const float margin = 0.1f * (t.core.max.x - t.core.min.x);
            EXPECT_FLOAT_EQ(t.box.min.x, k == 0 ? s.box.min.x : t.core.min.x - margin);
            EXPECT_FLOAT_EQ(t.box.max.x, k + 1 == tiles.size() ? s.box.max.x : t.core.max.x + margin);
            // Rebuilds the list from the grown box, which checks both its members and their
            // ascending order.
            std::vector<int> seeing;
            for (int i = 0; i < 40; ++i)
                if (Camera_Sees_Box(s.cameras[i], 320, 240, t.box)) seeing.push_back(i);
            EXPECT_EQ(t.cameras, seeing);
            fewest = std::min(fewest, t.cameras.size());
            most = std::max(most, t.cameras.size());
        }
        if (count > 1) {
            // Every cut must leave some camera out of each tile; a single tile is exempt because
            // it covers the whole street.
            EXPECT_LT(most, 40u);
            // Halving balances exactly; other counts split a part before knowing its tiles' counts, which
            // the cameras seeing across their borders make larger than an even share (the end tiles less).
            if ((count & (count - 1)) == 0)
                EXPECT_LE(most - fewest, 1u) << fewest << " to " << most << " cameras";
            else
                EXPECT_LE(most, 1.6 * fewest) << fewest << " to " << most << " cameras";
        }
    }
}

TEST(PlanTiles, MaxImagesSplitsUntilEveryTileIsUnderTheLimitOrSaysWhyNot) {
    const Street s;
    SplitOptions o;
    o.max_images = 16;
    std::vector<TilePlan> tiles;
    const Status planned = Plan_Tiles(s.cameras, s.sizes, s.box, o, tiles);
    ASSERT_TRUE(planned.ok) << planned.message;
    // One cut cannot be enough: half a street with its margin is still seen by about 27 of the 40
    // cameras.
    EXPECT_GT(tiles.size(), 2u);
    for (const TilePlan& t : tiles) EXPECT_LE(t.cameras.size(), 16u);

    // Cameras far away see every part: no split brings a part under 5 of them.
    std::vector<Camera> far;
    // A focal length of 50 spans about 12.8 at depth 2, so each of these cameras, centred between
    // -0.5 and 0.4, covers the whole street of 8. Both sides of the first cut are then still seen
    // by all 10, which is the case in which the planner gives up.
    for (int i = 0; i < 10; ++i) {
        far.push_back(Street_Camera(-0.5 + 0.1 * i, 50.0, 320, 240));
    }
    o.max_images = 5;
    const Status st = Plan_Tiles(far, std::vector<cv::Size>(10, cv::Size(320, 240)), s.box, o, tiles);
    EXPECT_FALSE(st.ok);
    EXPECT_NE(st.message.find("is seen by 10 cameras and cannot be split into parts seen by at most 5"),
              std::string::npos)
        << st.message;
}

TEST(TileScene, KeepsItsCamerasInOrderAndRenumbersTheirNeighbours) {
    Scene scene;
    for (int i = 0; i < 5; ++i) {
        scene.paths.push_back("img/" + std::to_string(i) + ".png");
        scene.cameraList.push_back(Street_Camera(i, 300, 320, 240));
    }
    // For the tile {1, 2, 4} the new numbers are 1 to 0, 2 to 1 and 4 to 2. Camera 1 keeps only 2,
    // giving {1}; camera 2 keeps 4 and 1 in that order, giving {2, 0}; camera 4 loses its only
    // neighbour and keeps an empty list.
    scene.image_neighbors = {{1, 2}, {0, 2, 3}, {4, 1, 0}, {2, 4}, {3}};
    TilePlan t;
    t.cameras = {1, 2, 4};
    t.box = {{0, 1, 2}, {3, 4, 5}};
    const Scene tile = Tile_Scene(scene, t);
    EXPECT_EQ(tile.paths, (std::vector<std::string>{"img/1.png", "img/2.png", "img/4.png"}));
    // Camera 4 stands at x = 4, so its t[0] of -4 tells it from the others.
    EXPECT_EQ(tile.cameraList[2].t[0], scene.cameraList[4].t[0]);
    EXPECT_EQ(tile.image_neighbors, (std::vector<std::vector<int>>{{1}, {2, 0}, {}}));
    EXPECT_EQ(tile.BoundingBox, t.box);
}

class SplitSceneTest : public kelvane_test::TempDirTest {};

TEST_F(SplitSceneTest, WritesTileScenesThatLoadAndAManifestThatNamesThem) {
    using kelvane_test::Run_Shell;
    // Runs the built programs through a shell, so the exit status and printed text are tested
    // along with the files.
    const std::string bin = KELVANE_BIN_DIR;
    ASSERT_EQ(Run_Shell("cd '" + dir_.string() + "' && '" + bin +
                        "/Kelvane_synth' --object street --rig street --views 16 --size 96x72 --out s")
                  .status,
              0);
    // The command changes into the test's folder first, because the manifest is expected to hold
    // the scene path as typed and that folder as the working folder.
    const auto r = Run_Shell("cd '" + dir_.string() + "' && '" + bin + "/Kelvane_split' s/scene.txt tiles --tiles 3");
    ASSERT_EQ(r.status, 0) << r.output;
    Manifest m;
    ASSERT_TRUE(Read_Manifest(Path("tiles/manifest.json"), m).ok);
    EXPECT_EQ(m.scene, "s/scene.txt");
    // Made canonical because the temporary folder may be reached through a symbolic link, while
    // the program reports the resolved path.
    EXPECT_EQ(m.working_folder, std::filesystem::canonical(dir_).string());
    ASSERT_EQ(m.tiles.size(), 3u);
    Scene whole;
    ASSERT_TRUE(Read_Scene_File(whole, Path("s/scene.txt")).ok);
    EXPECT_EQ(m.box, whole.BoundingBox);
    // This changes the folder of the whole test process; the commands below are unaffected, as
    // each changes folder itself.
    std::filesystem::current_path(dir_);  // the tiles name the images as the scene does
    for (const TileRecord& t : m.tiles) {
        SCOPED_TRACE(t.name);
        Scene tile;
        ASSERT_TRUE(Read_Scene_File(tile, Path("tiles/" + t.scene)).ok);
        ASSERT_EQ(tile.paths.size(), t.cameras.size());
        EXPECT_LT(t.cameras.size(), 16u);
        // The manifest's camera numbers refer to the whole scene, so they must lead to the same
        // images in the same order as the tile's own list.
        for (size_t k = 0; k < t.cameras.size(); ++k) EXPECT_EQ(tile.paths[k], whole.paths[t.cameras[k]]);
        for (int a = 0; a < 3; ++a) {
            // The two boxes come from different files, so a small difference between them is
            // allowed.
            EXPECT_NEAR(tile.BoundingBox.min[a], t.box.min[a], 1e-5);
            EXPECT_NEAR(tile.BoundingBox.max[a], t.box.max[a], 1e-5);
        }
        EXPECT_NE(r.output.find(t.name + ": " + std::to_string(t.cameras.size()) + " cameras"), std::string::npos);
    }

    // Command-line and input failures.
    const struct {
        std::string args, line;
        int status;
    } failures[] = {
        {"s/scene.txt tiles", "Error: give either --tiles or --max-images", 2},
        {"s/scene.txt tiles --tiles 2 --max-images 4", "Error: give either --tiles or --max-images", 2},
        {"s/scene.txt tiles --tiles 0", "Error: --tiles needs a number of tiles from 1 to 4096", 2},
        {"s/scene.txt tiles --tiles 2 --overlap 1.5", "Error: --overlap needs a share of the tile's extent from 0 to 1", 2},
        {"missing.sfm tiles --tiles 2", "missing.sfm cannot read", 1},
    };
    for (const auto& f : failures) {
        const auto e = Run_Shell("cd '" + dir_.string() + "' && '" + bin + "/Kelvane_split' " + f.args);
        EXPECT_EQ(e.status, f.status) << f.args << "\n" << e.output;
        // Searches for the line instead of comparing the whole output, since the usage text
        // follows a command-line error.
        EXPECT_NE(e.output.find(f.line), std::string::npos) << e.output;
    }
}

}  // namespace
