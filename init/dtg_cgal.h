// The CGAL side of DTG: the Delaunay triangulation over exact predicates and inexact (double)
// constructions, with DTVertexInfo on every vertex and DTCellInfo on every cell.
//
// CGAL conventions used by the stages: the four vertices of a cell are indexed 0..3 in positive
// orientation, neighbour i lies opposite vertex i, and facet i is the triangle of the three other vertices.
// Cells incident to the infinite vertex are the infinite cells. Included only by the translation units that
// walk the triangulation (each inclusion costs compile time).
#pragma once

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_data_structure_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include "init/dtg.h"

using DTGKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using DTGVertexBase = CGAL::Triangulation_vertex_base_with_info_3<DTVertexInfo, DTGKernel>;
using DTGCellBase = CGAL::Triangulation_cell_base_with_info_3<DTCellInfo, DTGKernel>;
using DTGDataStructure = CGAL::Triangulation_data_structure_3<DTGVertexBase, DTGCellBase>;
using DTGTriangulation = CGAL::Delaunay_triangulation_3<DTGKernel, DTGDataStructure>;
using DTGPoint = DTGTriangulation::Point;
using DTGCell = DTGTriangulation::Cell_handle;
using DTGVertex = DTGTriangulation::Vertex_handle;
using DTGFacet = DTGTriangulation::Facet;

struct DTGGeometry {
    DTGTriangulation dt;
};

inline DTGTriangulation& Triangulation_Of(DTG& T) {
    return T.geometry->dt;
}
inline const DTGTriangulation& Triangulation_Of(const DTG& T) {
    return T.geometry->dt;
}

// Calls visit(facet) for every finite facet once, in an order fixed by the cell order of the triangulation:
// a facet is reported by whichever of its two cells comes first in that order. (The triangulation's own
// facet iterator decides by comparing cell addresses, which depend on the heap layout and so on the thread
// count of earlier stages; the facet order and the vertex order of each facet would then vary from run to
// run.) Uses the cells' `stamp` as scratch: it is left holding each cell's position in the cell order.
template <class Visit>
void For_Each_Finite_Facet(DTGTriangulation& dt, Visit&& visit) {
    int rank = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().stamp = rank++;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        for (int i = 0; i < 4; ++i)
            if (c->info().stamp < c->neighbor(i)->info().stamp && !dt.is_infinite(c, i))
                visit(DTGFacet(c, i));
}
