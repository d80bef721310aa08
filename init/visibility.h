// Inside/outside labelling of the tetrahedra by a minimum s-t cut over the lines of sight.
//
// Every observation of a vertex is a ray from the vertex to the observing camera's centre. The ray is traced
// through the cells towards the camera: each facet it leaves a cell through gains the ray's weight, the cell
// just behind the vertex gains it towards "inside" (sink), and the cell that holds the camera centre, or the
// unbounded outside the ray runs into, is tied to "outside" (source) with an infinite capacity. Every facet
// also costs a term proportional to its circumradius, so that the cut prefers small triangles. The cut then
// labels the cells: source side = outside, sink side = inside.
#pragma once

#include "common/status.h"
#include "init/dtg.h"

// Fills the weights, node numbers and `inside` labels of every cell of T and prints the stage's progress
// lines. Rays are traced in parallel; the result does not depend on the number of threads. T must have
// dimension 3 or be empty; for a degenerate T (DTG_Is_Degenerate) nothing is changed and an error is
// returned, as it is when the graph does not fit in memory (all cells are then labelled outside).
Status Compute_Visibility_And_Label(DTG& T, float weight_edge, float weight_qual);

// The weight of a ray of matching score s: trunc(s * 1000) in single precision, truncated towards zero.
// A score that is not positive, or not a number, gives 0; a weight never exceeds the int maximum.
int Ray_Weight(float score);

// a + b for non-negative a and b, saturating at the int maximum.
int Saturating_Add(int a, int b);

// Capacity of the arc that crosses a facet towards the cell whose rays leave through it: the visibility
// weight times weight_edge plus the size term 500 * weight_qual * radius / mean_radius (both truncated to
// ints as single-precision products). Clamped to [0, int maximum]; the size term is 0 when mean_radius is
// not positive.
int Facet_Arc_Capacity(int facet_weight, float weight_edge, float radius, float mean_radius,
                       float weight_qual);

// Line P + t D against the triangle (X0, X1, X2) in single precision (Moller-Trumbore). A line through an
// edge or a vertex of the triangle, or one nearly parallel to its plane, does not hit it. On a hit, t is
// set and may have either sign.
bool Intersect_Line_Triangle(const float P[3], const float D[3], const float X0[3], const float X1[3],
                             const float X2[3], float& t);
