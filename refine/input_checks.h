// What Kelvane_refine checks in its inputs before the ladder runs, and in the refined mesh before it is
// written: images large enough for every level, no vertex absurdly far from the scene, an initial mesh that
// faces the cameras, and refined vertices that stay where the initial mesh was.
#pragma once

#include <string>

#include "common/box3.h"
#include "common/scene.h"
#include "common/status.h"
#include "common/trimesh.h"

// A vertex lying farther than this many diagonals of the scene's bounding box outside that box is refused.
inline constexpr double kFarVertexBoxDiagonals = 100.0;
// Refined vertices stay within the initial mesh's bounding box grown on every side by this share of its
// diagonal.
inline constexpr double kRefinedRegionMargin = 0.5;

// The region that the refined mesh must stay in.
struct MeshRegion {
    Box3 box;
};

// Checks the loaded scene (its images all of one size) and the initial mesh read from mesh_path, in this
// order, each failure printing and returning its "Error: " line:
//  - every image gives at least one pixel at the coarsest scale of the ladder: "Error: image <i> (<path>)
//    of <w> x <h> pixels is too small for refinement: ...";
//  - no vertex lies more than kFarVertexBoxDiagonals box diagonals outside the scene's bounding box (not
//    tested when the box has no extent): "Error: <mesh_path>: vertex <k> at (x, y, z) lies ...";
//  - a mesh of which the cameras see mostly back faces is inside out: its facets are turned over (corners
//    1 and 2 swapped) after a "Warning: <mesh_path>: the mesh is inside out: ..." line.
// Then fills region from the mesh's vertices.
Status Check_Refine_Inputs(const Scene& scene, TriMesh& mesh, const std::string& mesh_path,
                           MeshRegion& region);

// Fails with "Error: the refined mesh has a vertex that is not finite" or with a line naming the first
// vertex outside region.
Status Check_Refined_Mesh(const TriMesh& mesh, const MeshRegion& region);
