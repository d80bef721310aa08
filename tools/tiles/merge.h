// Joining the tiles' meshes into one: each tile keeps the part of its mesh inside its core box (facets that
// cross a face of the core box inside the scene's box are cut at it), and the seams where tiles meet are
// welded.
//
// Welding works on the open edges that the cut left on each tile face, one face plane at a time: every such
// vertex of one side is matched with the nearest point of the other side's open edges on that plane, if it
// lies within the tolerance. A point near an end of that edge (within a quarter of the tolerance and of the
// edge's length) matches the end; otherwise the edge, and its facet, are split there. Matched vertices
// become one, at the mean of their positions (which stays on the plane), so that both sides end up with the
// same chain of vertices and share their seam edges: no crack and, as each side was cut at the plane, no
// double layer. Facets that the welding collapses or doubles are dropped.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "common/trimesh.h"
#include "tools/tiles/manifest.h"

struct MergeOptions {
    double tolerance = 0.0;  // world units; 0: the median length of the open edges on tile faces
};

struct SeamFigures {
    int tiles_merged = 0;
    int tiles_missing = 0;
    int tile_faces = 0;                // distinct face planes between tiles
    double tolerance = 0.0;            // the tolerance used
    long long seam_vertices = 0;       // vertices of open edges on tile faces, before welding
    long long vertices_welded = 0;     // vertices that welding joined into others (removed)
    long long open_edges_before = 0;   // open edges on tile faces before welding
    long long open_edges = 0;          // open edges on tile faces after welding
    long long edges = 0;               // edges of the merged mesh
};

// The part of mesh inside core: facets wholly outside one of core's faces that lie inside scene_box are
// dropped, facets across such a face are cut at it (the new vertices lie exactly on the face). Vertices
// within eps of such a face are moved onto it first. A facet lying in a face plane stays with the tile below
// that plane. Faces of core on scene_box's faces cut nothing.
void Clip_To_Core(TriMesh& mesh, const Box& core, const Box& scene_box, float eps);

// Merges the tiles' meshes (nullptr: a missing tile, whose region stays empty and whose faces count in no
// figure) into out, in tile order.
void Merge_Meshes(const std::vector<Box>& cores, const std::vector<const TriMesh*>& meshes, const Box& scene_box,
                  const MergeOptions& options, TriMesh& out, SeamFigures& figures);

// Reads the manifest and the tiles' meshes, merges them, writes out_path and prints the seam figures. A tile
// whose mesh is missing or unreadable is left out, with an "Error: " line naming its region, and makes the
// result an error; the others are merged and written all the same. Nothing is written when no tile has a
// mesh.
Status Merge_Tiles(const std::string& manifest_path, const std::string& out_path, const MergeOptions& options);
