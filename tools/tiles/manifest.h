// The tile manifest: what Kelvane_split wrote and what Kelvane_merge and the workflow read.
//
// JSON, one object:
//   "format": "kelvane-tiles 1"
//   "scene": the scene file that was split, as given
//   "working_folder": absolute folder that the scene's image paths are relative to (the split's working
//                     folder); the tiles' programs run there
//   "box": the scene's box, "overlap": the margin as a share of each tile's extent
//   "tiles": one object per tile, in order:
//       "name", "core_box" (the tile's share of the box, without margin), "box" (grown by the margin on
//       the faces inside the scene's box: the box of the tile's scene file), "cameras" (indices of the
//       scene's cameras it holds), "scene" (its scene file), "init_mesh" and "mesh" (the meshes its job
//       writes: Kelvane_init's and Kelvane_refine's)
// A box is {"min": [x, y, z], "max": [x, y, z]}, every number one that reads back as the same float. File
// names of tiles are relative to the manifest's folder.
#pragma once

#include <string>
#include <vector>

#include "common/box3.h"
#include "common/status.h"

// A box of the manifest: single-precision values, as in the scene file.
using Box = Box3;

struct TileRecord {
    std::string name;
    Box core_box{};
    Box box{};
    std::vector<int> cameras;
    std::string scene, init_mesh, mesh;  // relative to the manifest's folder
};

struct Manifest {
    std::string scene;
    std::string working_folder;
    Box box{};
    double overlap = 0.0;
    std::vector<TileRecord> tiles;
};

// The manifest as JSON text, laid out one tile per block.
std::string Manifest_Text(const Manifest& m);

// Reads and checks a manifest: every field present with its type, boxes with min <= max, core boxes
// inside their tile's box, unique tile names, file names that are not empty. Messages: "Error: <path>: ...".
Status Read_Manifest(const std::string& path, Manifest& m);
Status Parse_Manifest(const std::string& text, const std::string& source, Manifest& m);

// "x a .. b, y c .. d, z e .. f": a box for messages.
std::string Box_Text(const Box& b);
