// Minimum s-t cut by maximum flow: the two-search-tree augmenting-path algorithm of Boykov and Kolmogorov
// ("An experimental comparison of min-cut/max-flow algorithms for energy minimization in vision", 2004).
// A search tree is grown from the source and one from the sink; when they meet, the path is augmented,
// the nodes cut off from their tree become orphans and are re-adopted, and both trees are reused for the
// next search instead of being rebuilt.
//
// Use: construct with size hints, Add_Node for every node (numbers 0, 1, 2, ... in call order),
// Add_Terminal_Weights and Add_Edge, Run_Maxflow once, then Node_Segment for every node.
//
// Numbers: capacities are non-negative 32-bit ints; the flow is 64-bit, because a large graph can carry
// more than 2^31 - 1 in total. Where a 32-bit residual would pass the int maximum (an infinite terminal
// capacity of 2147483647 plus more, or the reverse arc of an arc pair whose two capacities together exceed
// it) it saturates at the maximum.
//
// Out of memory: if the node array, the arc array or an orphan-pool chunk cannot be allocated, the
// graph's error callback, if any, is called with "Not enough memory!", and the graph is marked failed:
// Out_Of_Memory() is true, further Add_Node calls return -1, the other build calls do nothing, and
// Run_Maxflow returns -1. Failure() is then the status that the stage using the graph hands up, with the
// line it prints ("Error: Not enough memory!") as its message; nothing in the graph ends the program.
//
// Single-threaded: one graph is used by one thread.
#pragma once

#include <cstdint>

#include "common/status.h"

// Called with a short text ("Not enough memory!") when an allocation fails.
using MaxflowErrorFunction = void (*)(const char* message);

// The callback given to graphs constructed without an explicit one; null (none) until a program sets it.
// Returns the previous function.
MaxflowErrorFunction Set_Maxflow_Error_Function(MaxflowErrorFunction function);
MaxflowErrorFunction Maxflow_Error_Function();

class ChunkPool;

class MaxflowGraph {
  public:
    enum Segment { SOURCE = 0, SINK = 1 };
    static constexpr int kInfiniteCapacity = 2147483647;

    // Room for max(node_hint, 16) nodes and 2 * max(edge_hint, 16) arcs; both arrays grow by half when
    // full. The first form uses Maxflow_Error_Function() as the error callback.
    MaxflowGraph(int node_hint, int edge_hint);
    MaxflowGraph(int node_hint, int edge_hint, MaxflowErrorFunction error_callback);
    ~MaxflowGraph();
    MaxflowGraph(const MaxflowGraph&) = delete;
    MaxflowGraph& operator=(const MaxflowGraph&) = delete;

    // Appends a free node without arcs or terminal capacity; returns its number (-1 after a failure).
    int Add_Node();
    // Adds cap_source to source->i and cap_sink to i->sink. The common part min(source, sink) of the
    // node's accumulated capacities is counted as flow at once; only the difference is kept.
    void Add_Terminal_Weights(int i, int cap_source, int cap_sink);
    // Adds the arc i->j with capacity cap and the arc j->i with capacity rev_cap. The e-th call
    // (from 0) creates the arcs 2e (i->j) and 2e+1 (j->i).
    void Add_Edge(int i, int j, int cap, int rev_cap);
    // Computes the maximum flow; returns the total flow value (terminal shortcuts included), or -1 if
    // the graph ran out of memory.
    std::int64_t Run_Maxflow();
    // Side of the minimum cut after Run_Maxflow: SINK for the nodes that can still reach the sink in the
    // residual graph (the sink tree), SOURCE for all others.
    Segment Node_Segment(int i) const {
        return nodes_[i].parent != kNoParent && nodes_[i].in_sink_tree ? SINK : SOURCE;
    }

    // Read-only state, for callers and tests.
    int Node_Count() const { return node_count_; }
    int Arc_Count() const { return arc_count_; }
    std::int64_t Flow() const { return flow_; }
    int Run_Count() const { return run_count_; }
    bool Out_Of_Memory() const { return out_of_memory_; }
    // Ok, or after an allocation failure the failure "Error: Not enough memory!".
    Status Failure() const;
    // Residual terminal capacity of node i: > 0 is left on source->i, < 0 (negated) on i->sink.
    int Terminal_Cap(int i) const { return nodes_[i].terminal_cap; }
    // Residual capacity of an arc, numbered as in Add_Edge.
    int Arc_Residual(int arc) const { return arcs_[arc].residual; }

    // The search clock is reset (and the cached distances rebuilt from the trees) when it reaches this
    // value, so that it never overflows. The default is the int maximum; a small value is only useful
    // for exercising the reset.
    void Set_Clock_Limit(int limit) { clock_limit_ = limit < 2 ? 2 : limit; }

  private:
    // Parent markers; values >= 0 are arc numbers (the arc from the node to its parent).
    static constexpr int kNoParent = -1;  // free node, in no tree
    static constexpr int kTerminal = -2;  // child of its terminal
    static constexpr int kOrphan = -3;    // lost its parent during an augmentation

    struct Node {
        int first_arc;     // first outgoing arc, -1 if none; linked through Arc::next_arc
        int parent;        // arc to the parent, or a marker above
        int parent_node;   // target of the parent arc when parent >= 0: tree walks then touch nodes only
        int next_active;   // next node of the active queue; -1 = not queued; itself = last of its queue
        int time_stamp;    // clock value at which distance was last known valid
        int distance;      // arcs from the node to its terminal along parent arcs
        int terminal_cap;  // > 0: residual source->node; < 0: minus the residual node->sink
        bool in_sink_tree;
    };
    // Arcs come in pairs 2e, 2e+1; each is the other's reverse (arc ^ 1), so no reverse field is stored.
    struct Arc {
        int target;
        int next_arc;  // next arc out of the same node, -1 at the end
        int residual;
    };
    struct OrphanItem;  // orphan-list item, stored in the ChunkPool
    friend class ChunkPool;

    bool Grow_Nodes();
    bool Grow_Arcs();
    void Fail();
    void Set_Active(int i);
    int Next_Active();
    void Augment(int meet);
    void Set_Orphan_Front(int i);
    void Set_Orphan_Rear(int i);
    void Adopt_Orphans();
    void Process_Source_Orphan(int i);
    void Process_Sink_Orphan(int i);
    void Advance_Clock();

    Node* nodes_ = nullptr;
    int node_capacity_ = 0;
    Arc* arcs_ = nullptr;
    int arc_count_ = 0;
    int arc_capacity_ = 0;
    int node_count_ = 0;
    ChunkPool* orphan_pool_ = nullptr;
    MaxflowErrorFunction error_callback_ = nullptr;
    std::int64_t flow_ = 0;
    int run_count_ = 0;
    int queue_first_[2] = {-1, -1};  // [0] is being processed, [1] is being filled
    int queue_last_[2] = {-1, -1};
    OrphanItem* orphan_first_ = nullptr;
    OrphanItem* orphan_last_ = nullptr;
    int clock_ = 0;
    int clock_limit_ = 2147483647;
    bool out_of_memory_ = false;
};
