#include "init/dtg.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "init/dtg_cgal.h"

DTG::DTG() : geometry(std::make_unique<DTGGeometry>()) {}
DTG::~DTG() = default;
DTG::DTG(DTG&&) noexcept = default;
DTG& DTG::operator=(DTG&&) noexcept = default;

namespace {

using LocateType = DTGTriangulation::Locate_type;

bool Less_Point(const DTGPoint& a, const DTGPoint& b) {
    return CGAL::compare_xyz(a, b) == CGAL::SMALLER;
}

// A total order on cells that depends only on their vertices: the finite vertex points sorted
// lexicographically, compared position by position, the infinite vertex after every point.
bool Cell_Before(const DTGTriangulation& dt, DTGCell a, DTGCell b) {
    const DTGPoint* pa[4];
    const DTGPoint* pb[4];
    int na = 0, nb = 0;
    for (int i = 0; i < 4; ++i) {
        if (!dt.is_infinite(a->vertex(i))) pa[na++] = &a->vertex(i)->point();
        if (!dt.is_infinite(b->vertex(i))) pb[nb++] = &b->vertex(i)->point();
    }
    const auto by_point = [](const DTGPoint* x, const DTGPoint* y) { return Less_Point(*x, *y); };
    std::sort(pa, pa + na, by_point);
    std::sort(pb, pb + nb, by_point);
    for (int i = 0; i < 4; ++i) {
        if (i >= na) return false;  // a reached its infinite vertex first (or both did: equal)
        if (i >= nb) return true;
        const CGAL::Comparison_result r = CGAL::compare_xyz(*pa[i], *pb[i]);
        if (r != CGAL::EQUAL) return r == CGAL::SMALLER;
    }
    return false;
}

// The walk of a located point depends on where it started, and where the point lies on a facet, on an edge
// or outside the convex hull, several cells are valid answers. The insertion grows its conflict region from
// the cell it is given, and the order of that search decides the storage order of the new cells. Replacing
// the located cell by the first of all valid answers in Cell_Before order makes the insertion, and so the
// whole triangulation down to its cell order, independent of the start of the walk. A point inside a cell
// has one valid answer and costs nothing here. Dimension 3 only.
void Canonicalise_Location(const DTGTriangulation& dt, const DTGPoint& p, LocateType lt, DTGCell& c, int& li,
                           int& lj, std::vector<DTGCell>& scratch) {
    switch (lt) {
        case DTGTriangulation::FACET: {
            const DTGCell n = c->neighbor(li);
            if (Cell_Before(dt, n, c)) {
                li = n->index(c);
                c = n;
            }
            return;
        }
        case DTGTriangulation::EDGE: {
            const DTGVertex u = c->vertex(li), w = c->vertex(lj);
            DTGCell best = c;
            DTGTriangulation::Cell_circulator cc = dt.incident_cells(c, li, lj), end = cc;
            do {
                if (Cell_Before(dt, cc, best)) best = cc;
            } while (++cc != end);
            c = best;
            li = c->index(u);
            lj = c->index(w);
            return;
        }
        case DTGTriangulation::OUTSIDE_CONVEX_HULL: {
            // Valid answers: the infinite cells whose hull facet p sees strictly. Their region on the hull is
            // connected through cells whose facet p sees or lies in the plane of, which the search crosses.
            scratch.clear();
            scratch.push_back(c);
            DTGCell best = c;
            const DTGVertex inf = dt.infinite_vertex();
            for (std::size_t head = 0; head < scratch.size(); ++head) {
                const DTGCell d = scratch[head];
                const int iv = d->index(inf);
                for (int k = 0; k < 4; ++k) {
                    if (k == iv) continue;
                    const DTGCell n = d->neighbor(k);
                    if (std::find(scratch.begin(), scratch.end(), n) != scratch.end()) continue;
                    LocateType nlt;
                    int ni, nj;
                    const CGAL::Bounded_side side = dt.side_of_cell(p, n, nlt, ni, nj);
                    if (side == CGAL::ON_UNBOUNDED_SIDE) continue;
                    scratch.push_back(n);
                    if (side == CGAL::ON_BOUNDED_SIDE && Cell_Before(dt, n, best)) best = n;
                }
            }
            c = best;
            li = c->index(inf);
            return;
        }
        default:
            return;
    }
}

// Of two vertices at the same distance from p, the lexicographically smaller one.
bool Nearer(const DTGTriangulation& dt, const DTGPoint& p, DTGVertex a, DTGVertex b) {
    const CGAL::Comparison_result r = dt.geom_traits().compare_distance_3_object()(p, a->point(), b->point());
    return r == CGAL::SMALLER || (r == CGAL::EQUAL && Less_Point(a->point(), b->point()));
}

// Scratch of the nearest-vertex search, kept across points. The visit marks live in the cells' and
// vertices' `search_mark` fields; `mark` is the last value used, kept with the triangulation so that a
// later insertion into the same one does not meet stale marks.
struct SearchScratch {
    int& mark;
    std::vector<DTGCell> cells;
    std::vector<DTGVertex> adjacent, tied;
};

// The finite vertices that share an edge with v, in the order they appear in the cells around v. In
// dimension 3 they are read off those cells, marked with a fresh value. Cheaper than the general adjacency
// query, which this stage would otherwise make for every point.
void Neighbour_Vertices(const DTGTriangulation& dt, DTGVertex v, SearchScratch& s) {
    std::vector<DTGVertex>& out = s.adjacent;
    out.clear();
    if (dt.dimension() < 3) {
        dt.finite_adjacent_vertices(v, std::back_inserter(out));
        return;
    }
    if (s.mark == INT_MAX) {  // every mark used: clear them and start again
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().search_mark = -1;
        for (auto w = dt.finite_vertices_begin(); w != dt.finite_vertices_end(); ++w)
            w->info().search_mark = -1;
        s.mark = -1;
    }
    const int mark = ++s.mark;
    Collect_Cells_Around(
        v, s.cells,
        [mark](DTGCell c) {
            if (c->info().search_mark == mark) return true;
            c->info().search_mark = mark;
            return false;
        },
        [&](DTGCell c, int i) {
            const DTGVertex w = c->vertex(i);
            if (dt.is_infinite(w) || w->info().search_mark == mark) return;
            w->info().search_mark = mark;
            out.push_back(w);
        });
}

// Nearest vertex to p by descent on the Delaunay graph from the finite vertex v (dimension 2 or 3, p in the
// affine hull): a vertex without a strictly nearer neighbour is a nearest vertex, and the descent reaches one
// from any start. Ties are settled by Nearer, so the answer does not depend on the start.
DTGVertex Descend_To_Nearest(const DTGTriangulation& dt, const DTGPoint& p, DTGVertex v, SearchScratch& s) {
    const auto& compare_distance = dt.geom_traits().compare_distance_3_object();
    while (true) {
        Neighbour_Vertices(dt, v, s);
        DTGVertex nearer = v;
        for (const DTGVertex& w : s.adjacent)
            if (compare_distance(p, w->point(), nearer->point()) == CGAL::SMALLER) nearer = w;
        if (nearer == v) break;
        v = nearer;
    }
    bool tie = false;
    for (const DTGVertex& w : s.adjacent)
        tie = tie || compare_distance(p, w->point(), v->point()) == CGAL::EQUAL;
    if (!tie) return v;
    // All vertices at the nearest distance lie on the boundary of a ball around p that holds no vertex, so
    // they span a face of the Delaunay subdivision and are joined by triangulation edges among themselves.
    s.tied.assign(1, v);
    DTGVertex best = v;
    for (std::size_t head = 0; head < s.tied.size(); ++head) {
        Neighbour_Vertices(dt, s.tied[head], s);
        for (const DTGVertex& w : s.adjacent) {
            if (compare_distance(p, w->point(), v->point()) != CGAL::EQUAL) continue;
            if (std::find(s.tied.begin(), s.tied.end(), w) != s.tied.end()) continue;
            s.tied.push_back(w);
            if (Less_Point(w->point(), best->point())) best = w;
        }
    }
    return best;
}

// Nearest vertex to p given its location (lt, c, li). The descent starts at the nearest of the cell's
// vertices and `also` (if given).
DTGVertex Nearest_Vertex_From_Location(const DTGTriangulation& dt, const DTGPoint& p, LocateType lt,
                                       DTGCell c, int li, DTGVertex also, SearchScratch& s) {
    if (lt == DTGTriangulation::VERTEX) return c->vertex(li);
    if (dt.dimension() <= 1 || lt == DTGTriangulation::OUTSIDE_AFFINE_HULL) {
        // A line of points, or a point that raises the dimension (at most three times): search them all.
        DTGVertex best;
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
            if (best == DTGVertex() || Nearer(dt, p, v, best)) best = v;
        return best;
    }
    DTGVertex start = also;
    for (int i = 0; i <= dt.dimension(); ++i) {
        const DTGVertex w = c->vertex(i);
        if (!dt.is_infinite(w) && (start == DTGVertex() || Nearer(dt, p, w, start))) start = w;
    }
    return Descend_To_Nearest(dt, p, start, s);
}

// True when p and the vertex's point are closer than the threshold (t2 = its square) in every camera that
// saw the vertex. Observations of unknown cameras are reported and ignored.
bool Close_In_Vertex_Cameras(const std::vector<Camera>& cameras, const PointRays& vertex_point,
                             const PointRays& p, float t2) {
    const Vec3d& a = vertex_point.position;
    const Vec3d& b = p.position;
    for (const Proj2D& o : vertex_point.proj2d) {
        const int k = o.camera_idx;
        if (k < 0 || static_cast<std::size_t>(k) >= cameras.size()) {
            std::cout << "skip a ray from unloaded camera: proj2d.camera_idx " << k << '\n';
            continue;
        }
        const Pixel2d pa = Project_Point(cameras[k], a);
        const Pixel2d pb = Project_Point(cameras[k], b);
        const double du = pa.u - pb.u, dv = pa.v - pb.v;
        const float d2 = static_cast<float>(du * du + dv * dv);
        if (d2 >= t2) return false;
    }
    return true;
}

void Append_Observations(PointRays& to, const PointRays& from) {
    to.proj2d.insert(to.proj2d.end(), from.proj2d.begin(), from.proj2d.end());
}

void Add_Points(DTG& T, const std::vector<PointRays>& points, float threshold, LocationHint hint) {
    DTGTriangulation& dt = Triangulation_Of(T);
    std::cout << "adding map... " << std::flush;
    const float t2 = threshold * threshold;
    std::size_t added = 0;
    DTGVertex last;  // the last inserted or merged vertex: where the next search starts
    SearchScratch scratch{T.geometry->last_search_mark, {}, {}, {}};
    std::vector<DTGCell> candidates;
    for (const PointRays& p : points) {
        if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z)) {
            std::cout << "Warning: skip a point with a non-finite coordinate" << '\n';
            continue;
        }
        const DTGPoint q(p.position.x, p.position.y, p.position.z);
        if (dt.number_of_vertices() == 0) {
            last = dt.insert(q);
            last->info().point = p;
            ++added;
            continue;
        }
        // With the hint, the walk that locates the point starts at the last vertex, which is near in a map
        // made image by image, and so may the descent to the nearest vertex; the location then serves the
        // insertion too. Without it, the query and the insertion each walk from CGAL's default cell, as a
        // plain query and a plain insertion do. Below dimension 3 both modes take the second way: those few
        // points (or a flat cloud, which is not meshed anyway) gain nothing from a hint.
        // The first point of a later call into the same triangulation has no last vertex yet.
        const bool use_hint = hint == LocationHint::kLastVertex && dt.dimension() == 3 && last != DTGVertex();
        LocateType lt;
        int li = 0, lj = 0;
        DTGCell c = dt.locate(q, lt, li, lj, use_hint ? last->cell() : DTGCell());
        const DTGVertex v =
            Nearest_Vertex_From_Location(dt, q, lt, c, li, use_hint ? last : DTGVertex(), scratch);
        const bool separate = p.no_merge || !Close_In_Vertex_Cameras(T.cameraList, v->info().point, p, t2);
        // A point equal to a vertex cannot become a vertex of its own: it always joins that vertex, so that
        // neither its observations nor the vertex's are lost.
        if (separate && lt != DTGTriangulation::VERTEX) {
            if (dt.dimension() == 3) {
                if (!use_hint) c = dt.locate(q, lt, li, lj);
                Canonicalise_Location(dt, q, lt, c, li, lj, candidates);
            }
            const std::size_t before = dt.number_of_vertices();
            const DTGVertex nv = dt.insert(q, lt, c, li, lj);
            if (dt.number_of_vertices() > before) {
                nv->info().point = p;
                ++added;
                last = nv;
                continue;
            }
        }
        Append_Observations(v->info().point, p);
        last = v;
    }
    std::cout << added << " points are added after merging" << std::endl;
}

}  // namespace

Status Add_PointCameraRaysMap_To_DTG(DTG& T, const std::vector<PointRays>& points, float threshold,
                                     LocationHint hint) {
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the tetrahedralisation";
    try {
        Add_Points(T, points, threshold, hint);
    } catch (const std::bad_alloc&) {
        // An insertion stopped part way leaves the triangulation unusable, and CGAL's per-thread scratch
        // map of the insertion dirty: no later insertion on this thread is safe. The caller stops here.
        std::cout << std::endl << line << std::endl;
        return Status::Error(std::move(line));
    }
    return Status::Ok();
}

int DTG_Dimension(const DTG& T) {
    return Triangulation_Of(T).dimension();
}

std::size_t DTG_Number_Of_Cells(const DTG& T) {
    return Triangulation_Of(T).number_of_cells();
}

std::size_t DTG_Number_Of_Finite_Cells(const DTG& T) {
    const DTGTriangulation& dt = Triangulation_Of(T);
    if (dt.dimension() < 3) return 0;
    std::size_t n = 0;
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) ++n;
    return n;
}

std::size_t DTG_Number_Of_Vertices(const DTG& T) {
    return Triangulation_Of(T).number_of_vertices();
}

bool DTG_Is_Degenerate(const DTG& T) {
    const int d = Triangulation_Of(T).dimension();
    return d >= 0 && d < 3;
}
