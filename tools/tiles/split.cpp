/*
 * Turns one scene into several smaller ones by cutting its box and giving each part the cameras
 * that see it. Split_Scene drives the work: it reads the scene and the image sizes, has Plan_Tiles
 * choose the parts, then saves one scene per tile and the manifest last. Plan_Tiles hands the
 * search to Planner, whose recursive cuts are judged by counting cameras with Camera_Sees_Box on
 * parts already grown by Grow_Box. The final camera lists use the same test on the same grown
 * boxes, so they agree with the counts the cuts were based on. Cameras, sizes and paths are
 * parallel arrays joined by index.
 */
#include "tools/tiles/split.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/atomic_file.h"
#include "common/scene_io.h"

namespace {

// World to camera coordinates as R X + t, with R stored row by row; the result's z is the depth
// along the viewing direction.
Vec3d Camera_Point(const Camera& cam, const Vec3d& X) {
    return {cam.R[0] * X.x + cam.R[1] * X.y + cam.R[2] * X.z + cam.t[0],
            cam.R[3] * X.x + cam.R[4] * X.y + cam.R[5] * X.z + cam.t[1],
            cam.R[6] * X.x + cam.R[7] * X.y + cam.R[8] * X.z + cam.t[2]};
}

// The viewing pyramid as five half-spaces n . c >= 0 over camera coordinates c (the fourth value offsets
// the near plane just in front of the centre).
struct Pyramid {
    double n[5][4];
};

// Each side plane is an image limit multiplied by depth: u >= -0.5 with u = fx x / z + cx becomes
// fx x + (cx + 0.5) z >= 0. With fx = 300, cx = 160 and w = 320 the right limit is 159.5, so at z
// = 4 the view ends at x = 4 * 159.5 / 300, about 2.13. The multiplication holds only for z > 0,
// which the last plane ensures.
Pyramid Make_Pyramid(const Camera& cam, int w, int h) {
    const double left = cam.cx + 0.5, right = w - 0.5 - cam.cx, top = cam.cy + 0.5, bottom = h - 0.5 - cam.cy;
    return {{{cam.fx, 0, left, 0},
             {-cam.fx, 0, right, 0},
             {0, cam.fy, top, 0},
             {0, -cam.fy, bottom, 0},
             {0, 0, 1, -1e-9}}};
}

// Whether some point of the segment a-b (world) lies inside the pyramid.
bool Segment_In_Pyramid(const Camera& cam, const Pyramid& p, const Vec3d& a, const Vec3d& b) {
    // Clips the segment a + t (b - a) against one plane after another, keeping the range lo..hi of
    // t that is still inside.
    const Vec3d ca = Camera_Point(cam, a), cb = Camera_Point(cam, b);
    double lo = 0.0, hi = 1.0;
    for (const auto& n : p.n) {
        const double ga = n[0] * ca.x + n[1] * ca.y + n[2] * ca.z + n[3];
        const double gb = n[0] * cb.x + n[1] * cb.y + n[2] * cb.z + n[3];
        if (ga < 0 && gb < 0) return false;
        // The plane value runs linearly from ga to gb and is zero at t = ga / (ga - gb). For ga =
        // -1, gb = 3 the segment enters at 0.25; for ga = 3, gb = -1 it leaves at 0.75. The
        // divisor is not zero here, as exactly one of the two values is negative.
        if (ga < 0) lo = std::max(lo, ga / (ga - gb));
        if (gb < 0) hi = std::min(hi, ga / (ga - gb));
        if (lo > hi) return false;
    }
    return true;
}

// Whether the ray from o along d (t >= 0) meets the box.
bool Ray_Meets_Box(const Vec3d& o, const Vec3d& d, const Box& box) {
    // Starting lo at 0 drops whatever lies behind the origin, and lets a box that contains the
    // origin count as met.
    double lo = 0.0, hi = std::numeric_limits<double>::infinity();
    const double oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this pair of faces never crosses them, so it is either between them
        // all along or misses. Dividing instead could give 0 / 0 for an origin lying on a face.
        if (dc[a] == 0.0) {
            if (oc[a] < box.min[a] || oc[a] > box.max[a]) return false;
            continue;
        }
        double t0 = (box.min[a] - oc[a]) / dc[a], t1 = (box.max[a] - oc[a]) / dc[a];
        // A negative direction reaches the max face first: from 0 along -1, the range -3..-2 gives
        // t0 = 3 and t1 = 2, which must be swapped to 2..3.
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
        if (lo > hi) return false;
    }
    return true;
}

// Each camera adds 0 or 1; sizes needs an entry for every camera.
int Count_Seeing(const std::vector<Camera>& cams, const std::vector<cv::Size>& sizes, const Box& box) {
    int n = 0;
    for (size_t i = 0; i < cams.size(); ++i) n += Camera_Sees_Box(cams[i], sizes[i].width, sizes[i].height, box);
    return n;
}

// Holds references only, so the caller's cameras, sizes, box and options must outlive it. leaves
// fills in split order, lower side first, and is complete only if the recursion succeeds.
struct Planner {
    const std::vector<Camera>& cams;
    const std::vector<cv::Size>& sizes;
    const Box& scene_box;
    const SplitOptions& options;
    std::vector<Box> leaves;

    // Counts on the grown part, since that is the box whose cameras the tile will get.
    int Count(const Box& core) const { return Count_Seeing(cams, sizes, Grow_Box(core, scene_box, options.overlap)); }

    // Splits core along its longest extent at the place that best gives the lower side `lower` of `total`
    // shares of the cameras; false when no place inside the box is left in float.
    bool Cut(const Box& core, int lower, int total, Box& below, Box& above) const {
        // Extents as float differences, as the box is single precision.
        auto extent = [&](int a) { return static_cast<float>(core.max[a] - core.min[a]); };
        // The strict comparison keeps the first axis on a tie, so a cube is cut across x.
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (extent(a) > extent(axis)) axis = a;
        const double lo = core.min[axis], hi = core.max[axis];
        // The place a split by length alone would take: 1 of 3 shares of 0..6 gives 2. It only
        // decides between places of equal cost.
        const double wanted = lo + (hi - lo) * lower / total;
        constexpr int kPlaces = 64;
        double best_cost = std::numeric_limits<double>::infinity(), best_gap = 0.0;
        float best = 0.0f;
        for (int j = 1; j < kPlaces; ++j) {
            const float s = static_cast<float>(lo + (hi - lo) * j / kPlaces);
            // In a very thin part, rounding to float can put s on a face, which would leave one
            // side with no extent.
            if (!(s > core.min[axis] && s < core.max[axis])) continue;
            Box a = core, b = core;
            a.max[axis] = s;
            b.min[axis] = s;
            // Cameras per share on the worse side. With 1 of 3 shares below, 20 cameras below and
            // 30 above cost max(20 / 1, 30 / 2) = 20. Both divisors must be positive, so lower has
            // to lie from 1 to total - 1.
            const double cost = std::max(double(Count(a)) / lower, double(Count(b)) / (total - lower));
            const double gap = std::fabs(s - wanted);
            if (cost < best_cost || (cost == best_cost && gap < best_gap)) {
                best_cost = cost;
                best_gap = gap;
                best = s;
            }
        }
        // Still infinite only when every place was skipped; below and above are then left
        // untouched.
        if (!std::isfinite(best_cost)) return false;
        // Both sides take the same float as their shared face, so the cores meet without gap or
        // overlap.
        below = above = core;
        below.max[axis] = best;
        above.min[axis] = best;
        return true;
    }

    // Halves the number of tiles rather than the box: 7 becomes 3 and 4, then 1 + 2 and 2 + 2, so
    // success adds exactly count leaves for a count of at least 1.
    Status Into(const Box& core, int count) {
        if (count <= 1) {
            leaves.push_back(core);
            return Status::Ok();
        }
        Box below, above;
        if (!Cut(core, count / 2, count, below, above))
            return Status::Error("Error: the part " + Box_Text(core) + " is too thin to be split further");
        if (Status st = Into(below, count / 2); !st) return st;
        return Into(above, count - count / 2);
    }

    // Cuts until the grown part is seen by few enough cameras; a part seen by none is a leaf too.
    Status Until(const Box& core, int depth) {
        const int n = Count(core);
        if (n <= options.max_images) {
            leaves.push_back(core);
            return Status::Ok();
        }
        // Gives up at depth 24, or when both sides are still seen by all n cameras. If just one
        // side improves, the recursion goes on. The counts come after Cut in the condition because
        // they need the boxes it fills.
        Box below, above;
        if (depth >= 24 || !Cut(core, 1, 2, below, above) || (Count(below) >= n && Count(above) >= n))
            return Status::Error("Error: the part " + Box_Text(core) + " is seen by " + std::to_string(n) +
                                 " cameras and cannot be split into parts seen by at most " +
                                 std::to_string(options.max_images));
        if (Status st = Until(below, depth + 1); !st) return st;
        return Until(above, depth + 1);
    }
};

}  // namespace

bool Camera_Sees_Box(const Camera& cam, int w, int h, const Box& box) {
    const Pyramid p = Make_Pyramid(cam, w, h);
    // The bits of k choose min or max for x, y and z: k = 5 is max x, min y, max z.
    auto corner = [&](int k) {
        return Vec3d{(k & 1 ? box.max : box.min).x, (k & 2 ? box.max : box.min).y,
                     (k & 4 ? box.max : box.min).z};
    };
    // Joining each corner to those with one more bit set visits the 12 edges once each.
    for (int k = 0; k < 8; ++k)
        for (int bit = 1; bit < 8; bit <<= 1)
            if (!(k & bit) && Segment_In_Pyramid(cam, p, corner(k), corner(k | bit))) return true;
    // The pyramid may pass through the box without an edge of the box inside it: then a corner ray of the
    // image meets the box.
    const Vec3d o = Camera_Centre(cam);
    for (const double u : {-0.5, w - 0.5})
        for (const double v : {-0.5, h - 0.5}) {
            // The ray through an image corner at depth 1 in camera coordinates, using the same
            // half-pixel limits as the pyramid. The next step turns it into world axes with the
            // transpose of R, which is the inverse of a rotation.
            const double dc[3] = {(u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0};
            const Vec3d d{cam.R[0] * dc[0] + cam.R[3] * dc[1] + cam.R[6] * dc[2],
                          cam.R[1] * dc[0] + cam.R[4] * dc[1] + cam.R[7] * dc[2],
                          cam.R[2] * dc[0] + cam.R[5] * dc[1] + cam.R[8] * dc[2]};
            if (Ray_Meets_Box(o, d, box)) return true;
        }
    return false;
}

Box Grow_Box(const Box& core, const Box& scene_box, double overlap) {
    Box b = core;
    // In a scene of 0..8 with overlap 0.1, a core of 2..4 grows to 1.8..4.2, while 0..4 grows only
    // to 4.4 because its lower face is the scene's own.
    for (int a = 0; a < 3; ++a) {
        const double m = overlap * (core.max[a] - core.min[a]);
        if (core.min[a] > scene_box.min[a])
            b.min[a] = static_cast<float>(std::max(scene_box.min[a], core.min[a] - m));
        if (core.max[a] < scene_box.max[a])
            b.max[a] = static_cast<float>(std::min(scene_box.max[a], core.max[a] + m));
    }
    return b;
}

Status Plan_Tiles(const std::vector<Camera>& cameras, const std::vector<cv::Size>& sizes, const Box& scene_box,
                  const SplitOptions& options, std::vector<TilePlan>& tiles) {
    // Cleared first, so a failed plan returns no tiles.
    tiles.clear();
    Planner planner{cameras, sizes, scene_box, options, {}};
    // A positive tile count takes precedence over max_images.
    const Status st = options.tiles > 0 ? planner.Into(scene_box, options.tiles) : planner.Until(scene_box, 0);
    if (!st) return st;
    for (const Box& core : planner.leaves) {
        TilePlan t;
        t.core = core;
        t.box = Grow_Box(core, scene_box, options.overlap);
        // A camera may enter several tiles, or none. Going up in i keeps each list ascending.
        for (size_t i = 0; i < cameras.size(); ++i)
            if (Camera_Sees_Box(cameras[i], sizes[i].width, sizes[i].height, t.box)) t.cameras.push_back(int(i));
        tiles.push_back(std::move(t));
    }
    return Status::Ok();
}

Scene Tile_Scene(const Scene& scene, const TilePlan& tile) {
    Scene s;
    // Maps scene numbers to tile numbers, -1 for cameras left out: cameras {1, 2, 4} of 5 give
    // {-1, 0, 1, -1, 2}. It must be complete before the next loop, as a neighbour may come later
    // in the tile.
    std::vector<int> index(scene.cameraList.size(), -1);
    for (size_t k = 0; k < tile.cameras.size(); ++k) index[tile.cameras[k]] = int(k);
    for (const int i : tile.cameras) {
        s.paths.push_back(scene.paths[i]);
        s.cameraList.push_back(scene.cameraList[i]);
        std::vector<int> neighbours;
        for (const int j : scene.image_neighbors[i])
            if (j >= 0 && j < int(index.size()) && index[j] >= 0) neighbours.push_back(index[j]);
        s.image_neighbors.push_back(std::move(neighbours));
    }
    s.BoundingBox = tile.box;
    return s;
}

Status Split_Scene(const std::string& scene_path, const std::string& out_folder, const SplitOptions& options,
                   Manifest& manifest) {
    namespace fs = std::filesystem;
    // The scene reader and writer print their own failures; this prints the others.
    const auto fail = [](const std::string& line) {
        std::cout << line << std::endl;
        return Status::Error(line);
    };
    Scene scene;
    if (Status st = Read_Scene_File(scene, scene_path); !st) return st;
    const size_t n = scene.cameraList.size();
    if (n == 0) return fail("Error: " + scene_path + ": the scene holds no camera");
    std::vector<cv::Size> sizes(n);
    for (size_t i = 0; i < n; ++i)
        if (Status st = Read_Scene_Image_Size(scene.paths[i], sizes[i]); !st) return st;
    const Box& scene_box = scene.BoundingBox;
    // Written as a negated comparison so that a NaN bound is refused as well.
    for (int a = 0; a < 3; ++a)
        if (!(scene_box.min[a] < scene_box.max[a]))
            return fail("Error: " + scene_path + ": the scene's box is empty along an axis");

    // Planning comes before any folder is created, so a plan that fails leaves nothing on disk.
    std::vector<TilePlan> plans;
    if (Status st = Plan_Tiles(scene.cameraList, sizes, scene_box, options, plans); !st)
        return fail(st.message);

    std::error_code ec;
    fs::create_directories(out_folder, ec);
    if (ec) return fail("Error: cannot create " + out_folder + ": " + ec.message());
    manifest = Manifest();
    manifest.scene = scene_path;
    // Recorded because the tile scenes keep the image names as the scene gives them, and relative
    // names need this folder.
    manifest.working_folder = fs::current_path(ec).string();
    if (ec) return fail("Error: cannot tell the working folder: " + ec.message());
    manifest.box = scene_box;
    manifest.overlap = options.overlap;
    std::cout << "splitting " << n << " cameras into " << plans.size() << " tiles" << std::endl;
    for (size_t k = 0; k < plans.size(); ++k) {
        char name[32];
        // Three digits are a minimum: tile 7 is tile_007 and tile 1000 is tile_1000.
        std::snprintf(name, sizeof name, "tile_%03zu", k);
        TileRecord rec;
        rec.name = name;
        rec.core_box = plans[k].core;
        rec.box = plans[k].box;
        rec.cameras = plans[k].cameras;
        // These names are relative to the output folder. Only the scene is written here; the two
        // meshes are just named.
        rec.scene = rec.name + "/scene.sfm";
        rec.init_mesh = rec.name + "/init.ply";
        rec.mesh = rec.name + "/mesh.ply";
        fs::create_directories(fs::path(out_folder) / rec.name, ec);
        if (ec) return fail("Error: cannot create " + (fs::path(out_folder) / rec.name).string() + ": " + ec.message());
        if (Status st = Save_Scene(Tile_Scene(scene, plans[k]), (fs::path(out_folder) / rec.scene).string()); !st)
            return st;
        std::cout << rec.name << ": " << rec.cameras.size() << " cameras, core " << Box_Text(rec.core_box)
                  << std::endl;
        // Only a warning: the tile stays in the manifest and the split continues.
        if (rec.cameras.size() < 2)
            std::cout << "Warning: " << rec.name << " is seen by " << rec.cameras.size()
                      << " camera(s): its region cannot be reconstructed" << std::endl;
        manifest.tiles.push_back(std::move(rec));
    }
    // Written after every tile scene has been saved, so a failure on the way returns before this
    // run writes a manifest.
    const std::string path = (fs::path(out_folder) / "manifest.json").string();
    const std::string text = Manifest_Text(manifest);
    if (Status st = Write_File_Atomically(path, [&](std::ostream& out) { return bool(out << text); }); !st)
        return fail("Error: " + path + ": " + st.message);
    std::cout << "wrote " << path << std::endl;
    return Status::Ok();
}
