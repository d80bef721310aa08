#include "init/surface.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "init/dtg_cgal.h"

namespace {

Status Degenerate_Error(const DTGTriangulation& dt) {
    const std::string line = "Error: the tetrahedralisation has dimension " + std::to_string(dt.dimension()) +
                             ": there is no surface";
    std::cout << line << std::endl;
    return Status::Error(line);
}

void Find_Components(DTGTriangulation& dt, ComponentSummary& summary) {
    std::vector<char> queued(Number_Cells(dt), 0);  // by cell id: the cell joined a component's queue
    // Groups of an earlier run are forgotten: a stale group id would index past this run's groups.
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().component_id = -1;
    std::vector<int> sizes;
    std::vector<DTGCell> queue;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        if (queued[c->info().id] || !c->info().inside) continue;
        const int id = static_cast<int>(sizes.size());
        sizes.push_back(0);
        queue.assign(1, c);
        queued[c->info().id] = 1;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const DTGCell d = queue[head];
            d->info().component_id = id;
            ++sizes[id];
            for (int i = 0; i < 4; ++i) {
                const DTGCell e = d->neighbor(i);
                if (queued[e->info().id] || !e->info().inside) continue;
                queued[e->info().id] = 1;
                queue.push_back(e);
            }
        }
    }
    std::cout << "Total number of connected components " << sizes.size() << std::endl;
    summary = ComponentSummary();
    summary.groups = static_cast<int>(sizes.size());
    for (const int size : sizes) {
        summary.inside_cells += size;
        summary.largest_group = std::max<long long>(summary.largest_group, size);
    }

    // When every group is under the floor, dropping them all leaves no surface at all: the largest group
    // (the first of that size) is kept instead, with a warning naming its size.
    int kept = -1;
    if (!sizes.empty() && summary.largest_group < kMinComponentCells) {
        kept = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
        std::cout << "Warning: every group of inside tetrahedra holds fewer than " << kMinComponentCells
                  << "; the largest, of " << sizes[kept] << " tetrahedra (group id " << kept << "), is kept"
                  << std::endl;
        // Sparse points can split an object's inside into several such groups; the kept one is then only
        // part of the object, which the mesh alone does not tell.
        if (sizes[kept] < kKeptGroupWholeShare * static_cast<double>(summary.inside_cells))
            std::cout << "Warning: that group holds " << sizes[kept] << " of the " << summary.inside_cells
                      << " inside tetrahedra ("
                      << static_cast<int>(100.0 * sizes[kept] / static_cast<double>(summary.inside_cells))
                      << " %), so the mesh may show only part of the object; denser points may join it: try "
                         "--quality high"
                      << std::endl;
    }
    std::vector<char> closed(sizes.size(), 1);
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        const int id = c->info().component_id;
        if (id < 0) continue;
        if (sizes[id] < kMinComponentCells && id != kept) c->info().inside = false;
        if (dt.is_infinite(c)) closed[id] = 0;
    }
    for (std::size_t id = 0; id < sizes.size(); ++id) {
        if (sizes[id] < kMinComponentCells) continue;
        std::cout << (closed[id] ? "find a large CLOSED MESH with number of tetrahedrons of "
                                 : "find a large OPEN MESH with number of tetrahedrons of ")
                  << sizes[id] << ": group id " << id << std::endl;
    }
}

// Piece numbers of the outside cells of a star: cells sharing a facet, directly or through a chain of
// outside cells of the star, get the same number; numbers follow the list order of first cells.
int Number_Pieces(const std::vector<DTGCell>& outside, std::vector<int>& piece, std::vector<int>& queue) {
    piece.assign(outside.size(), -1);
    int pieces = 0;
    for (std::size_t a = 0; a < outside.size(); ++a) {
        if (piece[a] >= 0) continue;
        piece[a] = pieces;
        queue.assign(1, static_cast<int>(a));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const DTGCell x = outside[queue[head]];
            for (std::size_t b = 0; b < outside.size(); ++b) {
                if (piece[b] >= 0 || !x->has_neighbor(outside[b])) continue;
                piece[b] = pieces;
                queue.push_back(static_cast<int>(b));
            }
        }
        ++pieces;
    }
    return pieces;
}

void Write_Surface(DTGTriangulation& dt, TriMesh& mesh) {
    mesh.num_v = 0;
    mesh.num_f = 0;
    std::vector<DTGFacet> finite_facets;
    finite_facets.reserve(dt.number_of_finite_facets());
    For_Each_Finite_Facet(dt, [&](const DTGFacet& f) { finite_facets.push_back(f); });
    // Infinite cells take part with their own labels. Where an inside group reaches the convex hull and the
    // infinite cells beyond it are inside too, the hull facets between them are no surface: the mesh stays
    // open there, since no camera saw that side.
    int num_f = 0;
    for (const DTGFacet& f : finite_facets)
        if (f.first->info().inside != f.first->neighbor(f.second)->info().inside) ++num_f;
    const int num_v = static_cast<int>(dt.number_of_vertices());
    mesh.num_v = num_v;
    mesh.num_f = num_f;
    mesh.vertices.assign(3 * static_cast<std::size_t>(num_v), 0.0f);
    mesh.vertex_colors.assign(3 * static_cast<std::size_t>(num_v), 0);
    mesh.facets.assign(3 * static_cast<std::size_t>(num_f), 0);
    mesh.vertex_infos.assign(num_v, VertexInfo());

    int k = 0;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v, ++k) {
        const PointRays& point = v->info().point;
        mesh.vertices[3 * k] = static_cast<float>(v->point().x());
        mesh.vertices[3 * k + 1] = static_cast<float>(v->point().y());
        mesh.vertices[3 * k + 2] = static_cast<float>(v->point().z());
        mesh.vertex_colors[3 * k] = point.r;
        mesh.vertex_colors[3 * k + 1] = point.g;
        mesh.vertex_colors[3 * k + 2] = point.b;
        VertexInfo& info = mesh.vertex_infos[k];
        info.on_hull = false;
        info.no_merge = point.no_merge;
        if (point.no_merge) info.mergeable = false;
        info.point = point;
        v->info().index = k;
    }

    // Facet f of the mesh lies between facet_inside[f] and facet_outside[f].
    std::vector<DTGCell> facet_inside(num_f), facet_outside(num_f);
    int f = 0;
    for (const DTGFacet& facet : finite_facets) {
        const DTGCell c = facet.first;
        const int i = facet.second;
        const DTGCell n = c->neighbor(i);
        if (dt.is_infinite(c) || dt.is_infinite(n)) {
            for (int j = 1; j <= 3; ++j) {
                const int idx = c->vertex((i + j) & 3)->info().index;
                mesh.vertex_colors[3 * idx] = 0;
                mesh.vertex_colors[3 * idx + 1] = 255;
                mesh.vertex_colors[3 * idx + 2] = 0;
                mesh.vertex_infos[idx].on_hull = true;
            }
        }
        if (c->info().inside == n->info().inside) continue;
        // Seen from vertex i of a positively oriented cell, the facet (i+1, i+2, i+3) turns one way for
        // even i and the other way for odd i; the order is chosen so that the normal (right-hand rule)
        // points out of the inside cell.
        const bool c_inside = c->info().inside;
        const bool keep_order = c_inside == (i % 2 == 0);
        const int a = (i + 1) & 3;
        const int b = keep_order ? (i + 2) & 3 : (i + 3) & 3;
        const int d = keep_order ? (i + 3) & 3 : (i + 2) & 3;
        mesh.facets[3 * f] = c->vertex(a)->info().index;
        mesh.facets[3 * f + 1] = c->vertex(b)->info().index;
        mesh.facets[3 * f + 2] = c->vertex(d)->info().index;
        facet_inside[f] = c_inside ? c : n;
        facet_outside[f] = c_inside ? n : c;
        ++f;
    }

    Compute_Valences(mesh);

    // A vertex whose outside cells fall into several pieces (outside cones meeting at their tips) gets a
    // copy for every piece after the first; the triangles bordering that piece move to the copy.
    // The cells are numbered by For_Each_Finite_Facet above; a cell met in the star of vertex k is marked k.
    std::vector<int> star_mark(dt.number_of_cells(), -1);
    std::vector<DTGCell> star, inside_cells, outside_cells;
    std::vector<int> piece, queue;
    k = 0;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v, ++k) {
        Collect_Cells_Around(v, star, [&star_mark, k](DTGCell c) {
            int& mark = star_mark[c->info().id];
            if (mark == k) return true;
            mark = k;
            return false;
        });
        inside_cells.clear();
        outside_cells.clear();
        for (const DTGCell& c : star) (c->info().inside ? inside_cells : outside_cells).push_back(c);
        const int extra = Number_Pieces(outside_cells, piece, queue) - 1;
        if (extra <= 0) continue;
        const int base = mesh.num_v;
        const float xyz[3] = {mesh.vertices[3 * k], mesh.vertices[3 * k + 1], mesh.vertices[3 * k + 2]};
        const int rgb[3] = {mesh.vertex_colors[3 * k], mesh.vertex_colors[3 * k + 1],
                            mesh.vertex_colors[3 * k + 2]};
        const VertexInfo info = mesh.vertex_infos[k];
        for (int e = 0; e < extra; ++e) {
            mesh.vertices.insert(mesh.vertices.end(), xyz, xyz + 3);
            mesh.vertex_colors.insert(mesh.vertex_colors.end(), rgb, rgb + 3);
            mesh.vertex_infos.push_back(info);
        }
        for (const int g : mesh.vertex_facets[k]) {
            for (std::size_t o = 0; o < outside_cells.size(); ++o) {
                if (facet_outside[g] != outside_cells[o] || piece[o] < 1) continue;
                int corner = 0;
                while (corner < 3 && mesh.facets[3 * g + corner] != k) ++corner;
                if (corner < 3)
                    mesh.facets[3 * g + corner] = base + piece[o] - 1;
                else
                    std::cout << "Hmm.. something is wrong" << std::endl;
            }
        }
        mesh.num_v = base + extra;
    }
}

}  // namespace

Status Label_Components(DTG& T, ComponentSummary* summary) {
    DTGTriangulation& dt = Triangulation_Of(T);
    if (DTG_Is_Degenerate(T)) return Degenerate_Error(dt);
    ComponentSummary found;
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the tetrahedron components";
    try {
        Find_Components(dt, found);
        if (summary) *summary = found;
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
    return Status::Ok();
}

Status Extract_Surface(DTG& T, TriMesh& mesh) {
    DTGTriangulation& dt = Triangulation_Of(T);
    if (DTG_Is_Degenerate(T)) return Degenerate_Error(dt);
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the surface";
    try {
        Write_Surface(dt, mesh);
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
    return Status::Ok();
}
