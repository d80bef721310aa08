// Facet subdivision: marked facets are cut into four at the midpoints of their sides, and the unmarked
// facets that share a cut side are cut into two or three, so that the mesh stays conforming.
#pragma once

#include <vector>

#include "common/status.h"
#include "common/trimesh.h"

// Splits every facet f whose facet_divide_indicator[f] is true.
//
// 1. Edge table: edges lists each side once, its ends in the order of the first facet that holds it;
//    facet_edges[3 f + k] is the edge of side k of facet f, sides (a, b), (b, c), (c, a) for corners a, b, c
//    in stored order. valences and num_valences are rebuilt along the way (neighbours in the order the sides
//    are met, not the order of Compute_Valences).
// 2. One new vertex per side of a marked facet (an edge shared by two marked facets gets one), numbered by
//    marked facet, then side: at the midpoint, its colour the truncated mean of the ends', on_hull and
//    no_merge only when both ends have them, mergeable true.
// 3. Every facet with midpoints on its sides is rewritten and its further pieces appended after all
//    facets, in facet order; every piece keeps the orientation of its facet.
//
// Afterwards valences, num_valences, vertex_facets and facet_edges describe the facets before step 3;
// call Compute_Valences before using the adjacency again. Fails, leaving the mesh unchanged, when the
// indicator does not hold num_f bits (printing "Error: facet_divide_indicator.size() != num_f"), when the
// mesh arrays do not match num_v and num_f or a corner is out of range, or when the result would not fit
// the mesh's int counts.
Status Subdivide_Facets(TriMesh& mesh, const std::vector<bool>& facet_divide_indicator);
