// Repair passes run on the extracted surface before it is written.
#pragma once

#include "common/status.h"
#include "common/trimesh.h"

// Gives every extra fan of facets around a vertex its own copy of that vertex. For each vertex v present at
// the start, the neighbours of v are linked when a facet around v holds both; each connected group of
// neighbours is one fan. The fan that holds neighbour slot 0 (the first neighbour in valences[v]) keeps v;
// every further fan, in the order of its first slot, gets a new vertex appended at index num_v that copies
// v's coordinates, colour and VertexInfo, and its facets' corners are moved to it. Coordinates do not move
// and no facet is added or removed. Prints "<count> degenerate vertices are seperated" (count = vertices
// split) and leaves fresh adjacency. Fails, leaving the mesh unchanged, when its arrays do not match
// num_v / num_f or a facet corner is outside 0 .. num_v - 1.
Status Separate_Degenerate_Vertices(TriMesh& mesh);

// Drops every vertex that no facet uses and renumbers the rest densely, keeping their order; facets keep
// their order. Colours and VertexInfo records move with their vertices. Prints nothing; rebuilds the
// adjacency for the new numbering. Fails, leaving the mesh unchanged, on the same inconsistencies as above.
Status Remove_Unreferenced_Vertices(TriMesh& mesh);
