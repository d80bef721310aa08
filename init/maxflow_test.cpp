#include "init/maxflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common/test_address_space.h"
#include "init/dtg.h"
#include "init/dtg_test_scenes.h"
#include "init/visibility.h"

namespace {

constexpr int kInf = MaxflowGraph::kInfiniteCapacity;

// A graph as a list of build calls, replayed into the solver and into the reference.
struct GraphCalls {
    int node_count = 0;
    std::vector<std::array<int, 3>> terminals;  // node, cap_source, cap_sink
    std::vector<std::array<int, 4>> edges;      // i, j, cap, rev_cap
};

// Independent reference: Dinic's algorithm on an explicit graph with 64-bit capacities, source = n,
// sink = n + 1, one arc per terminal direction holding the node's summed terminal capacity.
class ReferenceFlow {
  public:
    explicit ReferenceFlow(const GraphCalls& g) : n_(g.node_count + 2), adj_(n_) {
        std::vector<std::int64_t> cs(g.node_count, 0), ct(g.node_count, 0);
        for (const auto& t : g.terminals) {
            cs[t[0]] += t[1];
            ct[t[0]] += t[2];
        }
        for (int i = 0; i < g.node_count; ++i) {
            Add(g.node_count, i, cs[i], 0);
            Add(i, g.node_count + 1, ct[i], 0);
        }
        for (const auto& e : g.edges) Add(e[0], e[1], e[2], e[3]);
    }

    std::int64_t Max_Flow() {
        const int s = n_ - 2, t = n_ - 1;
        std::int64_t total = 0;
        while (Bfs(s, t)) {
            next_.assign(n_, 0);
            while (std::int64_t f = Dfs(s, t, INT64_MAX)) total += f;
        }
        return total;
    }

    // Nodes (of the original graph) that can reach the sink through arcs with residual capacity. This set
    // is the same for every maximum flow.
    std::vector<bool> Reaches_Sink() const {
        std::vector<bool> seen(n_, false);
        std::vector<int> stack{n_ - 1};
        seen[n_ - 1] = true;
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            for (int a : adj_[v]) {  // a: v -> u; its reverse u -> v must have residual capacity
                const int u = arcs_[a].to;
                if (!seen[u] && arcs_[a ^ 1].cap > 0) {
                    seen[u] = true;
                    stack.push_back(u);
                }
            }
        }
        seen.resize(n_ - 2);
        return seen;
    }

  private:
    struct RefArc {
        int to;
        std::int64_t cap;
    };
    void Add(int u, int v, std::int64_t c, std::int64_t r) {
        adj_[u].push_back(static_cast<int>(arcs_.size()));
        arcs_.push_back({v, c});
        adj_[v].push_back(static_cast<int>(arcs_.size()));
        arcs_.push_back({u, r});
    }
    bool Bfs(int s, int t) {
        level_.assign(n_, -1);
        std::queue<int> q;
        level_[s] = 0;
        q.push(s);
        while (!q.empty()) {
            const int v = q.front();
            q.pop();
            for (int a : adj_[v])
                if (arcs_[a].cap > 0 && level_[arcs_[a].to] < 0) {
                    level_[arcs_[a].to] = level_[v] + 1;
                    q.push(arcs_[a].to);
                }
        }
        return level_[t] >= 0;
    }
    std::int64_t Dfs(int v, int t, std::int64_t limit) {
        if (v == t) return limit;
        for (int& k = next_[v]; k < static_cast<int>(adj_[v].size()); ++k) {
            const int a = adj_[v][k];
            const int u = arcs_[a].to;
            if (arcs_[a].cap <= 0 || level_[u] != level_[v] + 1) continue;
            if (std::int64_t f = Dfs(u, t, std::min(limit, arcs_[a].cap))) {
                arcs_[a].cap -= f;
                arcs_[a ^ 1].cap += f;
                return f;
            }
        }
        return 0;
    }

    int n_;
    std::vector<std::vector<int>> adj_;
    std::vector<RefArc> arcs_;
    std::vector<int> level_, next_;
};

void Build(MaxflowGraph& g, const GraphCalls& calls) {
    for (int i = 0; i < calls.node_count; ++i) ASSERT_EQ(g.Add_Node(), i);
    for (const auto& t : calls.terminals) g.Add_Terminal_Weights(t[0], t[1], t[2]);
    for (const auto& e : calls.edges) g.Add_Edge(e[0], e[1], e[2], e[3]);
}

// Checks a solved graph against the reference: equal flow; Node_Segment gives a cut whose capacity is
// the flow; the SINK nodes are exactly those that can reach the sink in a residual graph of a maximum
// flow; and the solver's own residual graph is a valid flow of that value in which every SINK node can
// reach the sink and no SOURCE node can.
void Check_Solution(const MaxflowGraph& g, const GraphCalls& calls, std::int64_t flow) {
    const int n = calls.node_count;
    ReferenceFlow ref(calls);
    ASSERT_EQ(flow, ref.Max_Flow());
    ASSERT_EQ(flow, g.Flow());

    std::vector<std::int64_t> cs(n, 0), ct(n, 0);
    for (const auto& t : calls.terminals) {
        cs[t[0]] += t[1];
        ct[t[0]] += t[2];
    }
    std::vector<bool> sink_side(n);
    for (int i = 0; i < n; ++i) sink_side[i] = g.Node_Segment(i) == MaxflowGraph::SINK;

    std::int64_t cut = 0;
    for (int i = 0; i < n; ++i) cut += sink_side[i] ? cs[i] : ct[i];
    for (const auto& e : calls.edges) {
        if (!sink_side[e[0]] && sink_side[e[1]]) cut += e[2];
        if (!sink_side[e[1]] && sink_side[e[0]]) cut += e[3];
    }
    EXPECT_EQ(cut, flow);
    EXPECT_EQ(sink_side, ref.Reaches_Sink());

    // The solver's residual graph: arcs keep their pair sum, node balance matches the terminal residuals.
    std::vector<std::int64_t> net_out(n, 0);
    for (size_t e = 0; e < calls.edges.size(); ++e) {
        const auto& c = calls.edges[e];
        const int r = g.Arc_Residual(2 * static_cast<int>(e)),
                  rr = g.Arc_Residual(2 * static_cast<int>(e) + 1);
        ASSERT_GE(r, 0);
        ASSERT_GE(rr, 0);
        ASSERT_EQ(std::int64_t{r} + rr, std::int64_t{c[2]} + c[3]) << "edge " << e;
        net_out[c[0]] += c[2] - r;
        net_out[c[1]] -= c[2] - r;
    }
    std::int64_t through_terminals = 0;
    for (int i = 0; i < n; ++i) {
        const std::int64_t initial = cs[i] - ct[i];
        through_terminals += std::min(cs[i], ct[i]);
        ASSERT_EQ(net_out[i], initial - g.Terminal_Cap(i)) << "node " << i;
        if (initial > 0) {
            ASSERT_GE(g.Terminal_Cap(i), 0);
            through_terminals += initial - g.Terminal_Cap(i);
        } else {
            ASSERT_LE(g.Terminal_Cap(i), 0);
        }
    }
    EXPECT_EQ(through_terminals, flow);

    std::vector<std::vector<std::pair<int, int>>> in_arcs(n);  // (from, arc) with arc = from -> i
    for (size_t e = 0; e < calls.edges.size(); ++e) {
        in_arcs[calls.edges[e][1]].push_back({calls.edges[e][0], 2 * static_cast<int>(e)});
        in_arcs[calls.edges[e][0]].push_back({calls.edges[e][1], 2 * static_cast<int>(e) + 1});
    }
    std::vector<bool> reach(n, false);
    std::vector<int> stack;
    for (int i = 0; i < n; ++i)
        if (g.Terminal_Cap(i) < 0) reach[i] = true, stack.push_back(i);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        for (auto [u, a] : in_arcs[v])
            if (!reach[u] && g.Arc_Residual(a) > 0) reach[u] = true, stack.push_back(u);
    }
    EXPECT_EQ(sink_side, reach);
}

std::int64_t Solve_And_Check(const GraphCalls& calls, int clock_limit = INT_MAX) {
    MaxflowGraph g(static_cast<int>(calls.node_count), static_cast<int>(calls.edges.size()), nullptr);
    Build(g, calls);
    g.Set_Clock_Limit(clock_limit);
    const std::int64_t flow = g.Run_Maxflow();
    Check_Solution(g, calls, flow);
    EXPECT_EQ(g.Run_Count(), 1);
    return flow;
}

TEST(MaxflowTest, EmptyGraphHasZeroFlow) {
    MaxflowGraph g(0, 0, nullptr);
    EXPECT_EQ(g.Run_Maxflow(), 0);
    EXPECT_EQ(g.Node_Count(), 0);
    EXPECT_EQ(g.Run_Count(), 1);
}

TEST(MaxflowTest, TerminalWeightsPushTheirCommonPartAtOnce) {
    MaxflowGraph g(2, 0, nullptr);
    const int a = g.Add_Node(), b = g.Add_Node();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    g.Add_Terminal_Weights(a, 5, 3);
    EXPECT_EQ(g.Flow(), 3);
    EXPECT_EQ(g.Terminal_Cap(a), 2);
    g.Add_Terminal_Weights(a, 0, 4);  // source 2 left, sink 4: 2 more flow, 2 left towards the sink
    EXPECT_EQ(g.Flow(), 5);
    EXPECT_EQ(g.Terminal_Cap(a), -2);

    // Equal capacities cancel: the node starts free and, reached by nothing, is on the source side.
    g.Add_Terminal_Weights(b, 6, 6);
    EXPECT_EQ(g.Terminal_Cap(b), 0);
    EXPECT_EQ(g.Run_Maxflow(), 11);
    EXPECT_EQ(g.Node_Segment(a), MaxflowGraph::SINK);
    EXPECT_EQ(g.Node_Segment(b), MaxflowGraph::SOURCE);
}

TEST(MaxflowTest, SingleEdgeBetweenTerminalNodes) {
    MaxflowGraph g(2, 1, nullptr);
    const int s = g.Add_Node(), t = g.Add_Node();
    g.Add_Terminal_Weights(s, 10, 0);
    g.Add_Terminal_Weights(t, 0, 7);
    g.Add_Edge(s, t, 4, 0);
    EXPECT_EQ(g.Run_Maxflow(), 4);
    EXPECT_EQ(g.Node_Segment(s), MaxflowGraph::SOURCE);
    EXPECT_EQ(g.Node_Segment(t), MaxflowGraph::SINK);
    EXPECT_EQ(g.Terminal_Cap(s), 6);
    EXPECT_EQ(g.Terminal_Cap(t), -3);
    EXPECT_EQ(g.Arc_Residual(0), 0);
    EXPECT_EQ(g.Arc_Residual(1), 4);
}

// Which side a node lands on depends on residual paths, not on where its terminal capacity was.
TEST(MaxflowTest, SegmentsFollowTheResidualGraph) {
    struct Case {
        const char* name;
        int source_cap, sink_cap;  // a -> b -> c, terminals on a and c, edges of capacity 10
        MaxflowGraph::Segment a, b, c;
    };
    const Case cases[] = {
        // The sink is saturated: a, b, c remain in (or join) the source tree.
        {"sink saturated", 5, 2, MaxflowGraph::SOURCE, MaxflowGraph::SOURCE, MaxflowGraph::SOURCE},
        // The source is saturated: a and b still reach the sink through the unsaturated edges.
        {"source saturated", 2, 5, MaxflowGraph::SINK, MaxflowGraph::SINK, MaxflowGraph::SINK},
        // Both saturated: nothing reaches either terminal; free nodes are SOURCE.
        {"both saturated", 3, 3, MaxflowGraph::SOURCE, MaxflowGraph::SOURCE, MaxflowGraph::SOURCE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GraphCalls calls;
        calls.node_count = 4;  // node 3 is isolated: free, SOURCE
        calls.terminals = {{0, k.source_cap, 0}, {2, 0, k.sink_cap}};
        calls.edges = {{0, 1, 10, 0}, {1, 2, 10, 0}};
        MaxflowGraph g(4, 2, nullptr);
        Build(g, calls);
        EXPECT_EQ(g.Run_Maxflow(), std::min(k.source_cap, k.sink_cap));
        Check_Solution(g, calls, g.Flow());
        EXPECT_EQ(g.Node_Segment(0), k.a);
        EXPECT_EQ(g.Node_Segment(1), k.b);
        EXPECT_EQ(g.Node_Segment(2), k.c);
        EXPECT_EQ(g.Node_Segment(3), MaxflowGraph::SOURCE);
    }
}

TEST(MaxflowTest, InfiniteTerminalsAndFlowBeyondTheIntMaximum) {
    {
        // The bottleneck is the arc, not the infinite terminals.
        MaxflowGraph g(2, 1, nullptr);
        g.Add_Node();
        g.Add_Node();
        g.Add_Terminal_Weights(0, kInf, 0);
        g.Add_Terminal_Weights(1, 0, kInf);
        g.Add_Edge(0, 1, 7, 3);
        EXPECT_EQ(g.Run_Maxflow(), 7);
        EXPECT_EQ(g.Terminal_Cap(0), kInf - 7);
        EXPECT_EQ(g.Terminal_Cap(1), -(kInf - 7));
    }
    {
        // Accumulated terminal capacities saturate instead of wrapping.
        MaxflowGraph g(1, 0, nullptr);
        g.Add_Node();
        g.Add_Terminal_Weights(0, kInf, 0);
        g.Add_Terminal_Weights(0, kInf, 0);
        EXPECT_EQ(g.Terminal_Cap(0), kInf);
        EXPECT_EQ(g.Flow(), 0);
        g.Add_Terminal_Weights(0, 1, kInf);
        EXPECT_EQ(g.Terminal_Cap(0), 0);
        EXPECT_EQ(g.Flow(), kInf);
    }
    {
        // Two infinite source/sink pairs joined by arcs of capacity kInf, plus a shortcut of kInf: the
        // total is three times the int maximum, both from augmentation and from terminal shortcuts.
        // Each arc pair sums past the int maximum once flow is pushed: the reverse residual saturates.
        GraphCalls calls;
        calls.node_count = 5;
        calls.terminals = {{0, kInf, 0}, {1, 0, kInf}, {2, kInf, 0}, {3, 0, kInf}, {4, kInf, kInf}};
        calls.edges = {{0, 1, kInf, 5}, {2, 3, kInf, 0}};
        MaxflowGraph g(0, 0, nullptr);
        Build(g, calls);
        EXPECT_EQ(g.Run_Maxflow(), 3 * std::int64_t{kInf});
        EXPECT_EQ(g.Arc_Residual(0), 0);
        EXPECT_EQ(g.Arc_Residual(1), kInf);
        EXPECT_EQ(g.Node_Segment(0), MaxflowGraph::SOURCE);
        EXPECT_EQ(g.Node_Segment(1), MaxflowGraph::SOURCE);
    }
}

// A hub with a thousand children in its tree loses its terminal arc in the first augmentation: the
// children become orphans all at once, far more than one pool chunk holds. Both trees, by mirroring.
TEST(MaxflowTest, ManyOrphansAtOnce) {
    const int leaves = 1000;
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "sink-side hub" : "source-side hub");
        GraphCalls calls;
        calls.node_count = leaves + 2;  // 0 = hub, 1 = the far end, 2.. = leaves
        calls.terminals = {{0, mirrored ? 0 : 1, mirrored ? 1 : 0},
                           {1, mirrored ? 50 : 0, mirrored ? 0 : 50}};
        for (int k = 0; k < leaves; ++k) {
            const int leaf = 2 + k;
            if (!mirrored) {
                calls.edges.push_back({0, leaf, 5, 0});
                calls.edges.push_back({leaf, 1, 3, 0});
            } else {
                calls.edges.push_back({leaf, 0, 5, 0});
                calls.edges.push_back({1, leaf, 3, 0});
            }
        }
        EXPECT_EQ(Solve_And_Check(calls), 1);
    }
}

// Graph shapes for the random table.
enum class Shape { kRandom, kGrid, kChain };

struct RandomCase {
    const char* name;
    int seeds;
    int min_nodes, max_nodes;
    Shape shape;
    double degree;        // mean arc pairs per node (random shape); < 0: a fraction of the node count
    int max_cap;          // edge and terminal capacities in [0, max_cap]
    double inf_fraction;  // share of terminal calls with an infinite source or sink capacity
    int terminal_calls;   // calls per node with a terminal (several calls add up)
    int clock_limit;
};

GraphCalls Random_Graph(const RandomCase& k, std::mt19937& rng) {
    GraphCalls g;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Log-uniform node count, so that small graphs are as common as large ones.
    const double lo = std::log(k.min_nodes), hi = std::log(k.max_nodes + 1.0);
    g.node_count = std::min(k.max_nodes, static_cast<int>(std::exp(lo + (hi - lo) * unit(rng))));
    const int n = g.node_count;
    auto cap = [&] { return std::uniform_int_distribution<int>(0, k.max_cap)(rng); };
    auto node = [&] { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    for (int i = 0; i < n; ++i) {
        const double r = unit(rng);
        if (r < 0.3) continue;  // no terminal
        bool inf_source = false, inf_sink = false;
        for (int c = 0; c < k.terminal_calls; ++c) {
            int cs = unit(rng) < 0.5 ? cap() : 0;
            int ct = unit(rng) < 0.5 ? cap() : 0;
            if (c == 0 && unit(rng) < k.inf_fraction) (unit(rng) < 0.5 ? inf_source : inf_sink) = true;
            // Nothing is added to an infinite side later: the solver would saturate where the reference
            // adds exactly.
            if (inf_source) cs = c == 0 ? kInf : 0;
            if (inf_sink) ct = c == 0 ? kInf : 0;
            g.terminals.push_back({i, cs, ct});
        }
    }
    auto edge = [&](int i, int j) {
        const double r = unit(rng);
        const int c = r < 0.1 ? 0 : cap();
        const int rev = r > 0.8 ? 0 : cap();
        g.edges.push_back({i, j, c, rev});
    };
    if (k.shape == Shape::kRandom) {
        const double degree = k.degree >= 0 ? k.degree : -k.degree * n;
        const long long m = std::llround(degree * n);
        for (long long e = 0; e < m; ++e) edge(node(), node());  // self-loops and parallel arcs included
    } else if (k.shape == Shape::kGrid) {
        const int w = std::max(1, static_cast<int>(std::sqrt(n)));
        for (int i = 0; i < n; ++i) {
            if ((i + 1) % w != 0 && i + 1 < n) edge(i, i + 1);
            if (i + w < n) edge(i, i + w);
        }
    } else {
        for (int i = 0; i + 1 < n; ++i) edge(i, i + 1);
    }
    std::shuffle(g.edges.begin(), g.edges.end(), rng);
    return g;
}

TEST(MaxflowTest, RandomGraphsMatchAnIndependentMaxFlow) {
    const RandomCase cases[] = {
        {"sparse", 150, 2, 2000, Shape::kRandom, 2.0, 100, 0.0, 1, INT_MAX},
        {"sparse infinite", 100, 2, 2000, Shape::kRandom, 3.0, 1000, 0.05, 1, INT_MAX},
        {"dense", 40, 2, 2000, Shape::kRandom, -0.02, 1000, 0.0, 1, INT_MAX},
        {"dense infinite", 40, 2, 1000, Shape::kRandom, -0.05, 50, 0.2, 1, INT_MAX},
        {"small capacities, several terminal calls", 100, 2, 300, Shape::kRandom, 4.0, 3, 0.1, 3, INT_MAX},
        {"grid", 80, 4, 2000, Shape::kGrid, 0.0, 20, 0.02, 1, INT_MAX},
        {"chain", 30, 2, 2000, Shape::kChain, 0.0, 1000, 0.3, 2, INT_MAX},
        {"grid, clock reset every 3 steps", 40, 4, 2000, Shape::kGrid, 0.0, 20, 0.02, 1, 3},
        {"sparse, clock reset every 2 steps", 40, 2, 2000, Shape::kRandom, 3.0, 100, 0.05, 1, 2},
    };
    for (const RandomCase& k : cases) {
        for (int seed = 0; seed < k.seeds; ++seed) {
            SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed));
            std::mt19937 rng(static_cast<unsigned>(seed * 7919 + 17));
            const GraphCalls calls = Random_Graph(k, rng);
            Solve_And_Check(calls, k.clock_limit);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Arrays that start at the minimum size and grow many times give the same result as presized ones.
TEST(MaxflowTest, GrowingArraysKeepTheGraph) {
    const RandomCase k{"grow", 1, 3000, 3000, Shape::kRandom, 3.0, 100, 0.05, 1, INT_MAX};
    std::mt19937 rng(5);
    const GraphCalls calls = Random_Graph(k, rng);
    MaxflowGraph g(0, 0, nullptr);
    Build(g, calls);
    Check_Solution(g, calls, g.Run_Maxflow());
}

using kelvane_test::AddressSpaceLimit;

std::vector<std::string> g_messages;
void Record_Message(const char* message) {
    g_messages.push_back(message);
}

TEST(MaxflowTest, OutOfMemoryIsReportedAndLeavesAFailedGraph) {
    g_messages.clear();
    bool limited = false;
    int added = 0, after_failure = 0;
    std::int64_t flow = 0;
    bool failed_construct = false;
    {
        AddressSpaceLimit limit(64LL << 20);
        limited = limit.ok();
        // Growth failure: nodes are added until the array cannot grow any more.
        MaxflowGraph g(0, 0, &Record_Message);
        while (added < 100000000 && g.Add_Node() >= 0) ++added;
        after_failure = g.Add_Node();
        g.Add_Edge(0, 1, 1, 1);
        flow = g.Run_Maxflow();
        // Construction failure, without a callback.
        MaxflowGraph big(INT_MAX / 2, 0, nullptr);
        failed_construct = big.Out_Of_Memory() && big.Add_Node() == -1 && big.Run_Maxflow() == -1;
    }
    ASSERT_TRUE(limited);
    EXPECT_GT(added, 1000);
    EXPECT_LT(added, 100000000);
    EXPECT_EQ(after_failure, -1);
    EXPECT_EQ(flow, -1);
    EXPECT_EQ(g_messages, std::vector<std::string>{"Not enough memory!"});
    EXPECT_TRUE(failed_construct);
}

// The program's callback prints the error line and ends with status 1; graphs pick it up by default.
void Exit_On_Error(const char* message) {
    std::fprintf(stderr, "Error: %s\n", message);
    std::exit(1);
}

TEST(MaxflowDeathTest, ProcessWideCallbackEndsTheProgram) {
    EXPECT_EXIT(
        {
            Set_Maxflow_Error_Function(&Exit_On_Error);
            AddressSpaceLimit limit(64LL << 20);
            MaxflowGraph g(INT_MAX / 2, INT_MAX / 2);
            std::exit(limit.ok() ? 0 : 2);
        },
        ::testing::ExitedWithCode(1), "Error: Not enough memory!");
    EXPECT_EQ(Maxflow_Error_Function(), nullptr);  // the callback was set in the child only
}

// A graph that does not fit in memory: the stage that runs the cut, whose status Kelvane_init returns,
// fails with the solver's line, printed once and right where the graph could not be built (as when the
// solver used to end the program there). The limit leaves room for the facet list and its radii (20 bytes a
// facet) and about 16 bytes a facet more; the graph needs two 16-byte arcs a facet besides its nodes.
TEST(MaxflowFailure, ReachesTheCutsCallerAsItsStatus) {
    const PointCameraRaysMap map = kelvane_test::Ball_In_Shell_Scene(20000, 4000, 1);
    DTG T;
    T.cameraList = map.cameras;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Add_PointCameraRaysMap_To_DTG(T, map.points, 4.0f).ok);
    // A first run starts the worker threads, which could not start under the limit.
    ASSERT_TRUE(Compute_Visibility_And_Label(T, 1.0f, 1.0f).ok);
    testing::internal::GetCapturedStdout();
    const long long facets = 2LL * static_cast<long long>(DTG_Number_Of_Cells(T));
    Status st;
    std::string out;
    {
        AddressSpaceLimit limit(36 * facets);
        ASSERT_TRUE(limit.ok());
        testing::internal::CaptureStdout();
        st = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.message, "Error: Not enough memory!");
    const std::string line = "\nError: Not enough memory!\n";
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    EXPECT_EQ(out.find("Error: "), out.size() - line.size() + 1) << out;
    EXPECT_NE(out.find("constructing graphs"), std::string::npos) << out;
    EXPECT_EQ(out.find("running max-flow"), std::string::npos) << out;
}

}  // namespace
