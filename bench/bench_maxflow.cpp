// Max-flow benchmark: MaxflowGraph against the Boost Graph Library's boykov_kolmogorov_max_flow on the same
// graphs, in one run. For each graph it prints nodes, arcs, both flows (they must agree), the build and
// solve times with their ratios, and both peak memories.
//
// Graphs:
//  - grid: a 100 x 100 x 100 6-connected grid, edge capacities uniform in [1, 50] per direction, source
//    and sink weights uniform in [0, 100] on every node;
//  - cut: shaped like the inside/outside graph cut. 1M cells on a 100^3 lattice in which every cell has
//    4 neighbours (both x neighbours, one y and one z neighbour chosen by parity, like the 4 facets of a
//    tetrahedron). An object (a ball) is seen from 32 cameras: each camera cell is tied to the source
//    with 2147483647; each surface cell sends 3 to 6 rays of weight 500..1000 to cameras facing it; a
//    ray adds its weight to the arcs it crosses (towards the point) and to the sink weight of the cell
//    behind the point; 2% of all cells get an outlier sink weight; every edge gets a facet-size term of
//    300..700 in both directions.
//
// Method:
//  - Each solver runs in a child process of its own (fork), so that neither sees the other's heap.
//  - Time: steady clock around the build (graph and capacities from the prepared arrays) and around the
//    max-flow call; each solver builds and solves the graph `repetitions` times (default 3) and the
//    fastest build and solve are printed, which filters out the noise of a shared machine. The ratio
//    is Boost time / MaxflowGraph time (> 1: MaxflowGraph is faster).
//  - Memory: this program replaces malloc and friends with counting wrappers around the C library's own
//    allocator (every operator new goes through them too). The peak of live heap bytes (usable block
//    sizes) above the level at the start of the child covers all of a solver's own structures, from
//    building through solving. The growth of the peak resident set size (VmHWM minus VmRSS at the start
//    of the child) is printed as a cross-check.
//  - Boost gets the graph in its best form: a vertex list sized up front, and one terminal arc per node
//    holding the difference of its two terminal weights (the common part is added to its flow, as
//    MaxflowGraph does internally), instead of two.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "init/maxflow.h"

// The Boost headers trip GCC's maybe-uninitialized analysis in code of their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>
#pragma GCC diagnostic pop

// ---- Counting allocator -------------------------------------------------------------------------------

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<long long> g_heap_live{0};
std::atomic<long long> g_heap_peak{0};

inline void Count(void* p, long long sign) {
    if (!p) return;
    const long long bytes = sign * static_cast<long long>(malloc_usable_size(p));
    const long long now = g_heap_live.fetch_add(bytes) + bytes;
    long long peak = g_heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    Count(p, +1);
    return p;
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    Count(p, +1);
    return p;
}
void* realloc(void* p, size_t size) {
    if (p) Count(p, -1);
    void* q = __libc_realloc(p, size);
    if (q)
        Count(q, +1);
    else if (p && size)
        Count(p, +1);  // failed: the old block is still there
    return q;
}
void free(void* p) {
    Count(p, -1);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    Count(p, +1);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) {
    return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}
void* pvalloc(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}
}

namespace {

long long Status_Kilobytes(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0) kb = std::atoll(line + len);
    std::fclose(f);
    return kb;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Graphs --------------------------------------------------------------------------------------------

struct Edge {
    int i, j, cap, rev;
};

struct BenchGraph {
    std::string name;
    int node_count = 0;
    std::vector<int> cap_source, cap_sink;
    std::vector<Edge> edges;
};

BenchGraph Make_Grid(int side, unsigned seed) {
    BenchGraph g;
    g.name = "grid " + std::to_string(side) + "^3, 6-connected";
    const int n = side * side * side;
    g.node_count = n;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> terminal(0, 100), cap(1, 50);
    g.cap_source.resize(n);
    g.cap_sink.resize(n);
    for (int v = 0; v < n; ++v) {
        g.cap_source[v] = terminal(rng);
        g.cap_sink[v] = terminal(rng);
    }
    g.edges.reserve(3 * static_cast<size_t>(n));
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int v = x + side * (y + side * z);
                if (x + 1 < side) g.edges.push_back({v, v + 1, cap(rng), cap(rng)});
                if (y + 1 < side) g.edges.push_back({v, v + side, cap(rng), cap(rng)});
                if (z + 1 < side) g.edges.push_back({v, v + side * side, cap(rng), cap(rng)});
            }
    return g;
}

BenchGraph Make_Cut_Like(int side, unsigned seed) {
    BenchGraph g;
    g.name = "cut-like " + std::to_string(side) + "^3 cells, 4 neighbours";
    const int n = side * side * side;
    g.node_count = n;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto id = [side](int x, int y, int z) { return x + side * (y + side * z); };
    auto even = [](int x, int y, int z) { return (x + y + z) % 2 == 0; };

    // Edge k joins (lower, upper) along one axis; edge_of[axis][lower cell] = k or -1.
    std::vector<int> edge_of[3];
    for (auto& e : edge_of) e.assign(n, -1);
    std::vector<long long> fwd, rev;  // weights of the arcs lower->upper and upper->lower
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int v = id(x, y, z);
                const int up[3] = {x + 1 < side ? id(x + 1, y, z) : -1,
                                   y + 1 < side && even(x, y, z) ? id(x, y + 1, z) : -1,
                                   z + 1 < side && even(x, y, z) ? id(x, y, z + 1) : -1};
                for (int axis = 0; axis < 3; ++axis) {
                    if (up[axis] < 0) continue;
                    edge_of[axis][v] = static_cast<int>(g.edges.size());
                    g.edges.push_back({v, up[axis], 0, 0});
                    const int q = static_cast<int>(300 + 400 * unit(rng));
                    fwd.push_back(q);
                    rev.push_back(q);
                }
            }

    std::vector<long long> sink(n, 0);
    g.cap_source.assign(n, 0);

    const double c = (side - 1) / 2.0, radius = 0.35 * side, camera_radius = 0.47 * side;
    std::vector<std::array<double, 3>> cameras;
    for (int k = 0; k < 32; ++k) {  // a spiral over the sphere
        const double h = -0.9 + 1.8 * (k + 0.5) / 32.0, phi = k * 2.399963;
        const double r = std::sqrt(1.0 - h * h);
        const std::array<double, 3> p{c + camera_radius * r * std::cos(phi),
                                      c + camera_radius * r * std::sin(phi), c + camera_radius * h};
        cameras.push_back(p);
        g.cap_source[id(static_cast<int>(std::lround(p[0])), static_cast<int>(std::lround(p[1])),
                        static_cast<int>(std::lround(p[2])))] = MaxflowGraph::kInfiniteCapacity;
    }

    // Adds w to the arc from b to a, where the ray steps from cell a to the neighbouring cell b.
    auto add_crossing = [&](int ax, int ay, int az, int bx, int by, int bz, long long w) {
        const int d[3] = {bx - ax, by - ay, bz - az};
        for (int axis = 0; axis < 3; ++axis) {
            if (d[axis] == 0) continue;
            const bool up = d[axis] > 0;
            const int lower = up ? id(ax, ay, az) : id(bx, by, bz);
            const int k = edge_of[axis][lower];
            if (k < 0) return;  // no facet between these two cells
            (up ? rev : fwd)[k] += w;
        }
    };

    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const double px = x - c, py = y - c, pz = z - c;
                const double r = std::sqrt(px * px + py * py + pz * pz);
                if (r < radius - 1.0 || r >= radius) continue;  // surface cells only
                const int rays = 3 + static_cast<int>(unit(rng) * 4);
                for (int ray = 0; ray < rays; ++ray) {
                    const auto& cam = cameras[std::uniform_int_distribution<int>(0, 31)(rng)];
                    const double dx = cam[0] - x, dy = cam[1] - y, dz = cam[2] - z;
                    if (dx * px + dy * py + dz * pz <= 0) continue;  // the camera faces away
                    const long long w = 500 + static_cast<long long>(unit(rng) * 500);
                    const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
                    // The cell just behind the point gets the sink weight.
                    const int bx = static_cast<int>(std::lround(x - dx / len)),
                              by = static_cast<int>(std::lround(y - dy / len)),
                              bz = static_cast<int>(std::lround(z - dz / len));
                    sink[id(bx, by, bz)] += w;
                    // Walk to the camera cell over lattice neighbours, each step to the neighbour closest
                    // to the camera (ties: y or z before x, which keeps the walk from oscillating in x).
                    const int kx = static_cast<int>(std::lround(cam[0])),
                              ky = static_cast<int>(std::lround(cam[1])),
                              kz = static_cast<int>(std::lround(cam[2]));
                    int cx = x, cy = y, cz = z;
                    for (int step = 0, limit = static_cast<int>(3 * len) + 10; step < limit; ++step) {
                        if (cx == kx && cy == ky && cz == kz) break;
                        const int sy = even(cx, cy, cz) ? 1 : -1;
                        const int cand[4][3] = {
                            {cx, cy, cz + sy}, {cx, cy + sy, cz}, {cx + 1, cy, cz}, {cx - 1, cy, cz}};
                        int best = -1;
                        long long best_d = LLONG_MAX;
                        for (int k = 0; k < 4; ++k) {
                            const int* q = cand[k];
                            if (q[0] < 0 || q[0] >= side || q[1] < 0 || q[1] >= side || q[2] < 0 ||
                                q[2] >= side)
                                continue;
                            const long long ex = q[0] - kx, ey = q[1] - ky, ez = q[2] - kz;
                            const long long d = ex * ex + ey * ey + ez * ez;
                            if (d < best_d) best_d = d, best = k;
                        }
                        add_crossing(cx, cy, cz, cand[best][0], cand[best][1], cand[best][2], w);
                        cx = cand[best][0], cy = cand[best][1], cz = cand[best][2];
                    }
                }
            }
    for (int v = 0; v < n; ++v)
        if (unit(rng) < 0.02) sink[v] += 500 + static_cast<long long>(unit(rng) * 500);

    g.cap_sink.resize(n);
    for (int v = 0; v < n; ++v) g.cap_sink[v] = static_cast<int>(std::min<long long>(sink[v], INT_MAX));
    for (size_t k = 0; k < g.edges.size(); ++k) {
        g.edges[k].cap = static_cast<int>(std::min<long long>(fwd[k], INT_MAX / 2));
        g.edges[k].rev = static_cast<int>(std::min<long long>(rev[k], INT_MAX / 2));
    }
    return g;
}

// ---- Solvers, each in a child process -----------------------------------------------------------------

struct RunResult {
    long long flow = -1;
    double build_seconds = 0, solve_seconds = 0;
    long long heap_peak_bytes = 0;
    long long rss_growth_kb = 0;
};

long long Run_Maxflow_Graph(const BenchGraph& g, double& build, double& solve) {
    auto t0 = std::chrono::steady_clock::now();
    MaxflowGraph graph(g.node_count, static_cast<int>(g.edges.size()));
    for (int v = 0; v < g.node_count; ++v) graph.Add_Node();
    for (int v = 0; v < g.node_count; ++v) graph.Add_Terminal_Weights(v, g.cap_source[v], g.cap_sink[v]);
    for (const Edge& e : g.edges) graph.Add_Edge(e.i, e.j, e.cap, e.rev);
    build = Seconds_Since(t0);
    t0 = std::chrono::steady_clock::now();
    const long long flow = graph.Run_Maxflow();
    solve = Seconds_Since(t0);
    return flow;
}

using BoostTraits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
using BoostGraph = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::directedS,
    boost::property<
        boost::vertex_color_t, boost::default_color_type,
        boost::property<boost::vertex_distance_t, int,
                        boost::property<boost::vertex_predecessor_t, BoostTraits::edge_descriptor>>>,
    boost::property<boost::edge_capacity_t, int,
                    boost::property<boost::edge_residual_capacity_t, int,
                                    boost::property<boost::edge_reverse_t, BoostTraits::edge_descriptor>>>>;

long long Run_Boost(const BenchGraph& g, double& build, double& solve) {
    auto t0 = std::chrono::steady_clock::now();
    const int source = g.node_count, sink = g.node_count + 1;
    BoostGraph graph(g.node_count + 2);
    auto capacity = boost::get(boost::edge_capacity, graph);
    auto reverse = boost::get(boost::edge_reverse, graph);
    auto add_pair = [&](int i, int j, int cap, int rev) {
        const auto a = boost::add_edge(i, j, graph).first;
        const auto b = boost::add_edge(j, i, graph).first;
        capacity[a] = cap;
        capacity[b] = rev;
        reverse[a] = b;
        reverse[b] = a;
    };
    long long shortcut = 0;
    for (int v = 0; v < g.node_count; ++v) {
        const int cs = g.cap_source[v], ct = g.cap_sink[v];
        shortcut += std::min(cs, ct);
        if (cs > ct) add_pair(source, v, cs - ct, 0);
        if (ct > cs) add_pair(v, sink, ct - cs, 0);
    }
    for (const Edge& e : g.edges) add_pair(e.i, e.j, e.cap, e.rev);
    build = Seconds_Since(t0);
    t0 = std::chrono::steady_clock::now();
    const long long flow = boost::boykov_kolmogorov_max_flow(graph, source, sink);
    solve = Seconds_Since(t0);
    return flow + shortcut;
}

RunResult Run_In_Child(const BenchGraph& g, bool boost_solver, int repetitions) {
    RunResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const long long rss_start = Status_Kilobytes("VmRSS:");
        const long long heap_start = g_heap_live.load();
        g_heap_peak.store(heap_start);
        RunResult r;
        for (int k = 0; k < repetitions; ++k) {
            double build = 0, solve = 0;
            const long long flow =
                boost_solver ? Run_Boost(g, build, solve) : Run_Maxflow_Graph(g, build, solve);
            if (k > 0 && flow != r.flow) _exit(1);
            r.flow = flow;
            r.build_seconds = k == 0 ? build : std::min(r.build_seconds, build);
            r.solve_seconds = k == 0 ? solve : std::min(r.solve_seconds, solve);
        }
        r.heap_peak_bytes = g_heap_peak.load() - heap_start;
        r.rss_growth_kb = Status_Kilobytes("VmHWM:") - rss_start;
        const ssize_t written = write(fds[1], &r, sizeof r);
        _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = pid > 0 ? read(fds[0], &result, sizeof result) : -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result = RunResult{};
    return result;
}

double Mib(long long bytes) {
    return bytes / (1024.0 * 1024.0);
}

bool Compare(const BenchGraph& g, int repetitions) {
    long long arcs = 2 * static_cast<long long>(g.edges.size());
    long long terminal_arcs = 0;
    for (int v = 0; v < g.node_count; ++v) terminal_arcs += g.cap_source[v] != g.cap_sink[v] ? 2 : 0;
    std::printf("\n%s\n", g.name.c_str());
    std::printf("  nodes %d, arcs %lld (+ %lld terminal arcs in the Boost graph)\n", g.node_count, arcs,
                terminal_arcs);

    const RunResult ours = Run_In_Child(g, false, repetitions);
    const RunResult boost = Run_In_Child(g, true, repetitions);
    if (ours.flow < 0 || boost.flow < 0) {
        std::printf("  Error: a solver run failed\n");
        return false;
    }
    const bool agree = ours.flow == boost.flow;
    std::printf("  flow          MaxflowGraph %lld, Boost %lld: %s\n", ours.flow, boost.flow,
                agree ? "agree" : "DIFFER");
    std::printf("  solve time    MaxflowGraph %.3f s, Boost %.3f s, ratio %.2f\n", ours.solve_seconds,
                boost.solve_seconds, boost.solve_seconds / ours.solve_seconds);
    std::printf("  build time    MaxflowGraph %.3f s, Boost %.3f s, ratio %.2f\n", ours.build_seconds,
                boost.build_seconds, boost.build_seconds / ours.build_seconds);
    std::printf("  peak heap     MaxflowGraph %.1f MiB, Boost %.1f MiB, ratio %.2f\n",
                Mib(ours.heap_peak_bytes), Mib(boost.heap_peak_bytes),
                static_cast<double>(boost.heap_peak_bytes) / ours.heap_peak_bytes);
    std::printf("  peak RSS rise MaxflowGraph %.1f MiB, Boost %.1f MiB\n", ours.rss_growth_kb / 1024.0,
                boost.rss_growth_kb / 1024.0);
    return agree;
}

}  // namespace

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 100;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc > 3 || side < 4 || side > 400 || repetitions < 1 || repetitions > 100) {
        std::printf("Usage: %s [grid side, 4..400, default 100] [repetitions, 1..100, default 3]\n", argv[0]);
        return 2;
    }
    std::printf("Max-flow: MaxflowGraph against Boost boykov_kolmogorov_max_flow (Boost %d.%d), best of %d\n",
                BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, repetitions);
    bool ok = Compare(Make_Grid(side, 1), repetitions);
    ok = Compare(Make_Cut_Like(side, 2), repetitions) && ok;
    return ok ? 0 : 1;
}
