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

#include <cstddef>
#include <vector>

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
    int last_search_mark = -1;  // last visit mark the insertion's search put on the cells and vertices of dt
};

inline DTGTriangulation& Triangulation_Of(DTG& T) {
    return T.geometry->dt;
}
inline const DTGTriangulation& Triangulation_Of(const DTG& T) {
    return T.geometry->dt;
}

// Sets every cell's `id` to its position in the cell order of the triangulation, so that a stage can keep
// its own per-cell marks in a vector indexed by `id`. Returns the number of cells. The numbering holds
// until the triangulation changes; the stages that read `id` call this first.
inline std::size_t Number_Cells(DTGTriangulation& dt) {
    int id = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().id = id++;
    return static_cast<std::size_t>(id);
}

// Calls visit(facet) for every finite facet once, in an order fixed by the cell order of the triangulation:
// a facet is reported by whichever of its two cells comes first in that order. (The triangulation's own
// facet iterator decides by comparing cell addresses, which depend on the heap layout and so on the thread
// count of earlier stages; the facet order and the vertex order of each facet would then vary from run to
// run.) Numbers the cells (Number_Cells) to know that order.
template <class Visit>
void For_Each_Finite_Facet(DTGTriangulation& dt, Visit&& visit) {
    Number_Cells(dt);
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        for (int i = 0; i < 4; ++i)
            if (c->info().id < c->neighbor(i)->info().id && !dt.is_infinite(c, i)) visit(DTGFacet(c, i));
}

// Lists in `star` the cells incident to v (dimension 3), breadth first from v's own cell, the neighbours of
// each cell in index order. As the walk takes up a cell, it calls visit(cell, i) for every i other than v's
// index in the cell, in index order; vertex i of the cell is then a vertex that shares an edge with v. In a
// cell around v, the neighbours opposite the other three vertices hold v too and the one opposite v does not,
// so the search reads only the cells around v. seen(cell) tells whether the cell was met before in this walk
// and records that it now has been; the caller owns those marks.
template <class Seen, class Visit>
void Collect_Cells_Around(DTGVertex v, std::vector<DTGCell>& star, Seen&& seen, Visit&& visit) {
    star.clear();
    const DTGCell first = v->cell();
    seen(first);
    star.push_back(first);
    for (std::size_t head = 0; head < star.size(); ++head) {
        const DTGCell c = star[head];
        const int iv = c->index(v);
        for (int i = 0; i < 4; ++i) {
            if (i == iv) continue;
            visit(c, i);
            const DTGCell n = c->neighbor(i);
            if (!seen(n)) star.push_back(n);
        }
    }
}

template <class Seen>
void Collect_Cells_Around(DTGVertex v, std::vector<DTGCell>& star, Seen&& seen) {
    Collect_Cells_Around(v, star, seen, [](DTGCell, int) {});
}
