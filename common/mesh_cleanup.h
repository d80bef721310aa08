// Clean-up passes of the high-quality setting: they remove what a graph-cut surface and its refinement
// leave behind that is no part of the photographed surface.
#pragma once

#include "common/status.h"
#include "common/trimesh.h"

struct CleanupCounts {
    int shells = 0;        // small closed shells removed
    int shell_facets = 0;  // their facets
    int degenerate = 0;    // facets with a repeated corner or zero area removed
    int spikes = 0;        // spike vertices moved onto their neighbours' centroid
};

// Removes every closed shell that holds fewer than max(min_facets, share * num_f) facets: bubbles of one or
// a few tetrahedra that the cut leaves inside or beside the surface, also where they touch it along an edge
// or at a vertex. A shell is a group of facets joined through edges that exactly two facets share, and it
// is closed when it holds exactly two sides of every edge it touches. Open groups stay, whatever their
// size. Vertices are left in place; run Remove_Unreferenced_Vertices after it.
void Remove_Small_Closed_Shells(TriMesh& mesh, int min_facets, double share, CleanupCounts& counts);

// Removes facets with a repeated corner or whose area is at most 1e-12 of the squared length of the mesh's
// bounding-box diagonal (zero-area facets, such as collapsed bubbles). Vertices are left in place.
void Remove_Degenerate_Facets(TriMesh& mesh, CleanupCounts& counts);

// Moves every spike vertex onto the centroid of its neighbours, in `passes` passes over the vertices (each
// pass reads the positions of the pass before). A spike vertex lies farther from that centroid than
// `ratio` times the mean length of its edges (the tip of a needle lies nearly an edge length away, a vertex
// of a smooth surface a small fraction of it), and among its facets two that share an edge fold onto each
// other (their normals more than 120 degrees apart). Needs fresh adjacency (Compute_Valences); border
// vertices are left alone.
void Flatten_Spikes(TriMesh& mesh, double ratio, int passes, CleanupCounts& counts);

// The high-quality clean-up of a mesh before it is written: small closed shells, degenerate facets and
// then unreferenced vertices removed, with fresh adjacency. Prints one line with the counts.
Status Clean_Up_Mesh(TriMesh& mesh, bool flatten_spikes);
