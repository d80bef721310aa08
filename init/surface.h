// From labelled tetrahedra to the first triangle mesh: small inside groups are dropped, the facets between
// inside and outside cells become triangles oriented from inside to outside, and vertices around which the
// outside space falls apart get one copy per extra piece.
#pragma once

#include "common/status.h"
#include "common/trimesh.h"
#include "init/dtg.h"

// Groups of inside cells joined through shared facets (infinite cells included) that hold fewer than this
// many cells are relabelled outside.
constexpr int kMinComponentCells = 5000;
// When every group is under that floor and the largest, which is kept, holds less than this share of the
// inside cells, a second warning says the mesh may be part of the object only.
constexpr double kKeptGroupWholeShare = 0.9;

// What Label_Components found, for the driver's report when no surface comes out.
struct ComponentSummary {
    long long inside_cells = 0;   // inside cells, infinite ones included, before small groups are dropped
    int groups = 0;               // connected groups of them
    long long largest_group = 0;  // cells of the largest group
};

// Numbers the connected components of inside cells, relabels the small ones outside and reports the large
// ones as closed or open (open: holds an infinite cell). Fills summary when given. A degenerate T
// (DTG_Is_Degenerate) has no cells: it is reported as an error and left unchanged.
Status Label_Components(DTG& T, ComponentSummary* summary = nullptr);

// Writes the surface between inside and outside cells of T into mesh (expected empty): every finite vertex
// of T, the separating facets with normals pointing out of the inside cell, the convex-hull marks, and the
// split copies of vertices whose outside cells fall into several pieces. Infinite cells count with their
// labels, so an inside group whose infinite neighbours are inside too is left open along the convex hull
// (the mesh's border edges are then hull edges of T). The camera indices of the vertices' observations
// refer to T.cameraList. Calls Compute_Valences. A degenerate T is reported as
// an error and the mesh is left unchanged.
Status Extract_Surface(DTG& T, TriMesh& mesh);
