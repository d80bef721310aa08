// The surface at the faces of the scene box.
//
// Dense points exist only inside the box, so where the object goes on beyond a face the graph cut closes
// the volume along that face: a flat lid that no image shows. This pass removes such lids and leaves the
// surface open there, as it is open wherever nothing was seen.
#pragma once

#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/status.h"
#include "common/trimesh.h"
#include "common/vec3.h"

// A lid facet faces out of the box through a face (the cosine of its normal with the face's outward normal
// is at least this) ...
constexpr double kCapMinCosine = 0.5;
// ... has every corner within kCapSlabPixels pixels of the images its point was matched in (at its
// distance from the first camera that saw it; at most kCapMaxSlabShare of the box's extent) of that face ...
constexpr double kCapSlabPixels = 8.0;
constexpr double kCapMaxSlabShare = 0.25;
// ... and joins, through shared edges of such facets, a facet with a corner within kCapTouchShare of the
// box's extent of the face: the surface reaches the face there. A surface the box holds with its margin
// (at least 4.5 % of the extent for every box type of the importer) lies farther away, but its stray points
// can reach the face; the depths beyond the face tell the two apart.
constexpr double kCapTouchShare = 0.02;
// A group is a lid only where the surface goes on beyond the face: the depths found just beyond it (across
// the group's reach, in a slab as thick as the group) number at least this many per corner of the group.
constexpr double kCapEvidencePerCorner = 4.0;

// Removes the lid facets of every face of box, keeping the order of the others; beyond holds the depths
// that the dense stereo found outside the box. Vertices stay (Remove_Unreferenced_Vertices drops those left
// unused). A vertex's pixel size comes from its first observation and the camera of cameras it names; a
// vertex without one has the slab of kCapTouchShare only. Prints "opened the surface at the faces of the
// bounding box: <n> facets removed" and rebuilds the adjacency when it removes any; otherwise prints
// nothing and leaves the mesh untouched. removed, when given, receives the count. Fails, leaving the mesh
// unchanged, when its arrays do not match its counts.
Status Open_Box_Face_Caps(TriMesh& mesh, const std::vector<Camera>& cameras, const Box3& box,
                          const std::vector<Vec3d>& beyond, int* removed = nullptr);
