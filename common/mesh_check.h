// Consistency of a mesh's flat arrays with its counts, checked before a pass indexes them.
#pragma once

#include "common/status.h"
#include "common/trimesh.h"

// Ok when num_v and num_f are not negative, vertices and vertex_colors hold 3 * num_v values,
// vertex_infos num_v records, facets 3 * num_f indices, and every facet corner lies in 0 .. num_v - 1.
// Otherwise prints and returns "Error: <pass>: <what is wrong>".
Status Check_TriMesh(const TriMesh& mesh, const char* pass);
