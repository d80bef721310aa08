#include "init/visibility.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "init/dtg_cgal.h"
#include "init/maxflow.h"

namespace {

constexpr int kInfiniteCapacity = INT_MAX;
constexpr std::size_t kProgressStep = 10000;

// Truncation towards zero of a float to an int, saturating at the int range; not-a-number gives 0.
int Float_To_Int_Saturating(float x) {
    if (!(x == x)) return 0;
    if (x >= 2147483648.0f) return INT_MAX;
    if (x <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(x);
}

// Adds w >= 0 to a shared weight. Saturating additions of non-negative terms give min(sum, int maximum)
// in any order, so the traced weights do not depend on how the rays are spread over threads.
void Atomic_Add_Weight(int& target, int w) {
    if (w == 0) return;
    int current = __atomic_load_n(&target, __ATOMIC_RELAXED);
    while (true) {
        const int next = Saturating_Add(current, w);
        if (next == current) return;
        if (__atomic_compare_exchange_n(&target, &current, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
}

void Atomic_Set_Infinite_Source(DTCellInfo& info) {
    __atomic_store_n(&info.source_weight, kInfiniteCapacity, __ATOMIC_RELAXED);
}

// Moller-Trumbore in single precision; see Intersect_Line_Triangle.
inline bool Line_Hits_Triangle(const float P[3], const float D[3], const float X0[3], const float X1[3],
                               const float X2[3], float& t) {
    const float e1[3] = {X1[0] - X0[0], X1[1] - X0[1], X1[2] - X0[2]};
    const float e2[3] = {X2[0] - X0[0], X2[1] - X0[1], X2[2] - X0[2]};
    const float h[3] = {D[1] * e2[2] - D[2] * e2[1], D[2] * e2[0] - D[0] * e2[2],
                        D[0] * e2[1] - D[1] * e2[0]};
    const float det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    if (static_cast<double>(det) > -1e-8 && static_cast<double>(det) < 1e-8) return false;
    const float f = 1.0f / det;
    const float s[3] = {P[0] - X0[0], P[1] - X0[1], P[2] - X0[2]};
    const float u = f * (s[0] * h[0] + s[1] * h[1] + s[2] * h[2]);
    if (!(u > 0.0f && u < 1.0f)) return false;
    const float q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                        s[0] * e1[1] - s[1] * e1[0]};
    const float v = f * (D[0] * q[0] + D[1] * q[1] + D[2] * q[2]);
    if (!(v > 0.0f && u + v < 1.0f)) return false;
    t = f * (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]);
    return true;
}

void To_Float(const DTGPoint& p, float out[3]) {
    out[0] = static_cast<float>(p.x());
    out[1] = static_cast<float>(p.y());
    out[2] = static_cast<float>(p.z());
}

// The line against facet i of cell c, the triangle of vertices (i+1, i+2, i+3) mod 4 in that order.
bool Intersect_Facet(DTGCell c, int i, const float P[3], const float D[3], float& t) {
    float X0[3], X1[3], X2[3];
    To_Float(c->vertex((i + 1) & 3)->point(), X0);
    To_Float(c->vertex((i + 2) & 3)->point(), X1);
    To_Float(c->vertex((i + 3) & 3)->point(), X2);
    return Line_Hits_Triangle(P, D, X0, X1, X2, t);
}

// The cells incident to v. Threads walk overlapping stars at once, so the walk keeps no marks in the
// cells: the star is small, and a linear membership test in the thread's own list replaces them.
void Collect_Star(DTGVertex v, std::vector<DTGCell>& star) {
    Collect_Cells_Around(v, star,
                         [&star](DTGCell c) { return std::find(star.begin(), star.end(), c) != star.end(); });
}

// Traces one ray of weight w from vertex v (star given) to the camera centre O.
void Trace_Ray(const DTGTriangulation& dt, DTGVertex v, const std::vector<DTGCell>& star, const Vec3d& O,
               int w) {
    float P[3];
    To_Float(v->point(), P);
    const float D[3] = {static_cast<float>(O.x - static_cast<double>(P[0])),
                        static_cast<float>(O.y - static_cast<double>(P[1])),
                        static_cast<float>(O.z - static_cast<double>(P[2]))};
    // First ring: the facets opposite v. A hit in front (towards the camera) starts the walk; a hit behind
    // marks the cell behind the point as inside evidence.
    DTGCell front;
    int front_facet = -1;
    float last_t = 9999.0f;
    bool back_seen = false;
    for (const DTGCell& c : star) {
        if (dt.is_infinite(c)) continue;
        const int i = c->index(v);
        float t;
        if (Intersect_Facet(c, i, P, D, t)) {
            if (t > 0.0f) {
                Atomic_Add_Weight(c->info().facet_weight[i], w);
                front = c;
                front_facet = i;
                last_t = t;
            } else if (t < 0.0f) {
                Atomic_Add_Weight(c->info().sink_weight, w);
                back_seen = true;
            }
        }
        if (front_facet >= 0 && back_seen) break;
    }
    if (front_facet < 0) return;
    // Walk towards the camera, cell by cell, leaving each through the facet hit furthest along the line.
    DTGCell c = front;
    int f = front_facet;
    while (true) {
        const DTGCell n = c->neighbor(f);
        const int j = n->index(c);
        if (dt.is_infinite(n)) {
            Atomic_Set_Infinite_Source(n->info());
            return;
        }
        float X[4][3];  // the corners of n, loaded once for its three exit facets
        for (int q = 0; q < 4; ++q) To_Float(n->vertex(q)->point(), X[q]);
        bool moved = false;
        for (int k = 1; k <= 3 && !moved; ++k) {
            const int g = (j + k) & 3;
            float t;
            if (!Line_Hits_Triangle(P, D, X[(g + 1) & 3], X[(g + 2) & 3], X[(g + 3) & 3], t)) continue;
            if (t > 1.0f) {  // the camera centre lies in n
                Atomic_Set_Infinite_Source(n->info());
                return;
            }
            if (t > last_t) {
                Atomic_Add_Weight(n->info().facet_weight[g], w);
                last_t = t;
                c = n;
                f = g;
                moved = true;
            }
        }
        if (!moved) return;
    }
}

bool Camera_Index_Valid(int k, std::size_t count) {
    return k >= 0 && static_cast<std::size_t>(k) < count;
}

void Trace_All_Rays(DTGTriangulation& dt, const std::vector<Camera>& cameraList) {
    std::vector<Vec3d> centres(cameraList.size());
    for (std::size_t k = 0; k < cameraList.size(); ++k) centres[k] = Camera_Centre(cameraList[k]);
    std::vector<DTGVertex> vertices;
    vertices.reserve(dt.number_of_vertices());
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) vertices.push_back(v);
    const std::size_t count = vertices.size();
    // Blocks of kProgressStep vertices: the progress line and the skip messages of a block are printed
    // in vertex order before its rays are traced in parallel, so the output is that of a sequential run.
    for (std::size_t begin = 0; begin < count; begin += kProgressStep) {
        const std::size_t end = std::min(count, begin + kProgressStep);
        Print_Progress("ray-tracing of vertice ", static_cast<long long>(begin), static_cast<long long>(count),
                       static_cast<long long>(begin));
        for (std::size_t n = begin; n < end; ++n)
            for (const Proj2D& r : vertices[n]->info().point.proj2d)
                if (!Camera_Index_Valid(r.camera_idx, cameraList.size()))
                    std::cout << "skip a ray from unloaded camera: cam_ray.frame_idx >= cameraList.size()"
                              << '\n';
        // An exception must not leave the parallel region (that ends the program): a thread that runs out
        // of memory for its star says so, the others skip their remaining vertices, and the failure is
        // thrown again after the region, to the stage.
        std::atomic<bool> out_of_memory{false};
#pragma omp parallel
        {
            std::vector<DTGCell> star;
            try {
                star.reserve(256);
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
#pragma omp for schedule(dynamic, 64)
            for (std::ptrdiff_t n = static_cast<std::ptrdiff_t>(begin); n < static_cast<std::ptrdiff_t>(end);
                 ++n) {
                if (out_of_memory.load(std::memory_order_relaxed)) continue;
                const DTGVertex v = vertices[n];
                const std::vector<Proj2D>& rays = v->info().point.proj2d;
                bool star_ready = false;
                try {
                    for (const Proj2D& r : rays) {
                        if (!Camera_Index_Valid(r.camera_idx, cameraList.size())) continue;
                        // The star is the same for every ray of the vertex: collect it once.
                        if (!star_ready) {
                            Collect_Star(v, star);
                            star_ready = true;
                        }
                        Trace_Ray(dt, v, star, centres[r.camera_idx], Ray_Weight(r.score));
                    }
                } catch (const std::bad_alloc&) {
                    out_of_memory = true;
                }
            }
        }
        if (out_of_memory) throw std::bad_alloc();
    }
    std::cout << " done" << std::endl;
}

double Facet_Circumradius(const DTGFacet& facet) {
    const DTGCell c = facet.first;
    const int i = facet.second;
    const DTGPoint& p1 = c->vertex((i + 1) & 3)->point();
    const DTGPoint& p2 = c->vertex((i + 2) & 3)->point();
    const DTGPoint& p3 = c->vertex((i + 3) & 3)->point();
    return std::sqrt(CGAL::squared_distance(CGAL::circumcenter(p1, p2, p3), p1));
}

int Clamp_To_Int(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

Status Build_Graph_And_Cut(DTGTriangulation& dt, float weight_edge, float weight_qual) {
    std::cout << "constructing graphs (weight_edge: " << weight_edge << " weight_qual: " << weight_qual
              << ") ..." << std::flush;
    const bool solid = dt.dimension() == 3;
    // The finite facets in a fixed order, their circumradii and the radii's single-precision mean.
    std::vector<DTGFacet> facets;
    std::vector<float> radii;
    float sum = 0.0f;
    if (solid) {
        facets.reserve(dt.number_of_finite_facets());
        For_Each_Finite_Facet(dt, [&](const DTGFacet& f) { facets.push_back(f); });
        radii.reserve(facets.size());
        for (const DTGFacet& f : facets) {
            const float r = static_cast<float>(Facet_Circumradius(f));
            radii.push_back(r);
            sum += r;
        }
    }
    const float mean = radii.empty() ? 0.0f : sum / static_cast<float>(radii.size());

    MaxflowGraph graph(Clamp_To_Int(dt.number_of_cells()), Clamp_To_Int(radii.size()));
    if (solid) {
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
            c->info().node_id = graph.Add_Node();
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
            graph.Add_Terminal_Weights(c->info().node_id, c->info().source_weight, c->info().sink_weight);
        for (std::size_t k = 0; k < facets.size(); ++k) {
            const DTGCell c = facets[k].first;
            const int i = facets[k].second;
            const DTGCell n = c->neighbor(i);
            const int m = n->index(c);
            // The arc c -> n is cut when c is outside and n inside: it carries the rays that leave n into c.
            const int cap =
                Facet_Arc_Capacity(n->info().facet_weight[m], weight_edge, radii[k], mean, weight_qual);
            const int rev =
                Facet_Arc_Capacity(c->info().facet_weight[i], weight_edge, radii[k], mean, weight_qual);
            graph.Add_Edge(c->info().node_id, n->info().node_id, cap, rev);
        }
    }
    // The solver's failure (while the graph is built, or in the cut) ends the stage with its line, printed
    // where the run stopped, and every cell left outside.
    const auto failed = [&] {
        const Status st = graph.Failure();
        std::cout << std::endl << st.message << std::endl;
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info().inside = false;
        return st;
    };
    if (graph.Out_Of_Memory()) return failed();
    std::cout << "done" << std::endl;

    std::cout << "running max-flow..." << std::flush;
    const std::int64_t flow = graph.Run_Maxflow();
    if (graph.Out_Of_Memory()) return failed();
    char line[64];
    std::snprintf(line, sizeof line, "done (Flow = %f)\n", static_cast<double>(static_cast<float>(flow)));
    std::cout << line;

    std::size_t count_inside = 0, count_outside = 0;
    if (solid) {
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
            c->info().inside = graph.Node_Segment(c->info().node_id) == MaxflowGraph::SINK;
            ++(c->info().inside ? count_inside : count_outside);
        }
    }
    std::cout << "count_inside " << count_inside << " count_outside " << count_outside << std::endl;
    return Status::Ok();
}

}  // namespace

int Ray_Weight(float score) {
    return std::max(0, Float_To_Int_Saturating(score * 1000.0f));
}

int Saturating_Add(int a, int b) {
    return a > INT_MAX - b ? INT_MAX : a + b;
}

int Facet_Arc_Capacity(int facet_weight, float weight_edge, float radius, float mean_radius,
                       float weight_qual) {
    int q = 0;
    if (mean_radius > 0.0f) {
        const float x =
            static_cast<float>(static_cast<double>(radius) * 0.5 / static_cast<double>(mean_radius));
        q = Float_To_Int_Saturating(weight_qual * -1000.0f * x);
    }
    const std::int64_t cap =
        static_cast<std::int64_t>(Float_To_Int_Saturating(static_cast<float>(facet_weight) * weight_edge)) -
        q;
    return static_cast<int>(std::clamp<std::int64_t>(cap, 0, INT_MAX));
}

bool Intersect_Line_Triangle(const float P[3], const float D[3], const float X0[3], const float X1[3],
                             const float X2[3], float& t) {
    return Line_Hits_Triangle(P, D, X0, X1, X2, t);
}

Status Compute_Visibility_And_Label(DTG& T, float weight_edge, float weight_qual) {
    DTGTriangulation& dt = Triangulation_Of(T);
    if (DTG_Is_Degenerate(T)) {
        const std::string line = "Error: the tetrahedralisation has dimension " +
                                 std::to_string(dt.dimension()) + ": there are no tetrahedra to label";
        std::cout << line << std::endl;
        return Status::Error(line);
    }
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the visibility weights";
    try {
        std::cout << "computing visibility weights..." << std::endl;
        Trace_All_Rays(dt, T.cameraList);
        return Build_Graph_And_Cut(dt, weight_edge, weight_qual);
    } catch (const std::bad_alloc&) {
        std::cout << std::endl << line << std::endl;
        return Status::Error(std::move(line));
    }
}
