// Cutting a scene into tiles: a k-d split of its box, each tile grown by a margin and written as a scene
// file of its own with the cameras that see it.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/camera.h"
#include "common/scene.h"
#include "common/status.h"
#include "tools/tiles/manifest.h"

struct SplitOptions {
    int tiles = 0;         // split into this many tiles, or (0)
    int max_images = 0;    // split until no tile holds more than this many cameras
    double overlap = 0.1;  // margin of each tile, as a share of its extent, on faces inside the scene's box
};

struct TilePlan {
    Box core{};  // the tile's share of the scene's box
    Box box{};   // core grown by the margin
    std::vector<int> cameras;  // the scene's cameras that see box, ascending
};

// True when some point of box lies in front of the camera and inside its w x h image (pixel centres at
// integer positions, the image reaching half a pixel beyond the outer ones). Exact for the box: a box edge
// that crosses the viewing pyramid or a corner ray of the image that meets the box.
bool Camera_Sees_Box(const Camera& cam, int w, int h, const Box& box);

// core grown by overlap times its extent on each face that lies inside scene_box, kept inside scene_box.
Box Grow_Box(const Box& core, const Box& scene_box, double overlap);

// The tiles of the scene's box: split along the longest extent of each part at the place that best balances
// the number of cameras that see the two sides (grown by the margin), in proportion to the tiles each side
// gets (--tiles) or into halves until each tile is seen by at most max_images cameras. Tiles come in the
// order of the split, the lower side first. Fails when a part cannot be brought under max_images.
Status Plan_Tiles(const std::vector<Camera>& cameras, const std::vector<cv::Size>& sizes, const Box& scene_box,
                  const SplitOptions& options, std::vector<TilePlan>& tiles);

// The scene of one tile: its cameras and paths in the scene's order, each camera's neighbours that belong
// to the tile renumbered in the tile's own order, the tile's grown box.
Scene Tile_Scene(const Scene& scene, const TilePlan& tile);

// Reads the scene file, plans the tiles, writes out_folder/tile_NNN/scene.sfm for each and
// out_folder/manifest.json, printing a line per tile. manifest receives what was written.
Status Split_Scene(const std::string& scene_path, const std::string& out_folder, const SplitOptions& options,
                   Manifest& manifest);
