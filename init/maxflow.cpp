#include "init/maxflow.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<MaxflowErrorFunction> g_error_function{nullptr};

constexpr int kInfiniteDistance = INT_MAX;

// a + b for b >= 0, saturating at the int maximum instead of overflowing.
inline int Saturating_Add(int a, int b) {
    return a > INT_MAX - b ? INT_MAX : a + b;
}

}  // namespace

MaxflowErrorFunction Set_Maxflow_Error_Function(MaxflowErrorFunction function) {
    return g_error_function.exchange(function);
}

MaxflowErrorFunction Maxflow_Error_Function() {
    return g_error_function.load();
}

struct MaxflowGraph::OrphanItem {
    int node;
    OrphanItem* next;
};

// Orphan-list items in chunks of 128, with a free list through the items. Chunks are released only when
// the pool is destroyed, so taking and returning an item costs no allocation in the steady state.
class ChunkPool {
  public:
    using Item = MaxflowGraph::OrphanItem;
    static constexpr int kChunkItems = 128;

    ChunkPool() = default;
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool() {
        while (chunks_) {
            Chunk* next = chunks_->next;
            std::free(chunks_);
            chunks_ = next;
        }
    }

    // Null when a new chunk is needed and cannot be allocated.
    Item* Take() {
        if (!free_) {
            Chunk* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
            if (!chunk) return nullptr;
            chunk->next = chunks_;
            chunks_ = chunk;
            for (int k = 0; k < kChunkItems - 1; ++k) chunk->items[k].next = &chunk->items[k + 1];
            chunk->items[kChunkItems - 1].next = nullptr;
            free_ = chunk->items;
        }
        Item* item = free_;
        free_ = item->next;
        return item;
    }
    void Give(Item* item) {
        item->next = free_;
        free_ = item;
    }

  private:
    struct Chunk {
        Chunk* next;
        Item items[kChunkItems];
    };
    Chunk* chunks_ = nullptr;
    Item* free_ = nullptr;
};

MaxflowGraph::MaxflowGraph(int node_hint, int edge_hint)
    : MaxflowGraph(node_hint, edge_hint, Maxflow_Error_Function()) {}

MaxflowGraph::MaxflowGraph(int node_hint, int edge_hint, MaxflowErrorFunction error_callback)
    : error_callback_(error_callback) {
    const long long nodes = node_hint > 16 ? node_hint : 16;
    const long long edges = edge_hint > 16 ? edge_hint : 16;
    // Arc numbers are ints and come in pairs: at most INT_MAX - 1 arcs.
    const long long arcs = 2 * edges < INT_MAX - 1 ? 2 * edges : INT_MAX - 1;
    nodes_ = static_cast<Node*>(std::malloc(static_cast<size_t>(nodes) * sizeof(Node)));
    arcs_ = static_cast<Arc*>(std::malloc(static_cast<size_t>(arcs) * sizeof(Arc)));
    if (!nodes_ || !arcs_) {
        Fail();
        return;
    }
    node_capacity_ = static_cast<int>(nodes);
    arc_capacity_ = static_cast<int>(arcs);
}

MaxflowGraph::~MaxflowGraph() {
    delete orphan_pool_;
    std::free(nodes_);
    std::free(arcs_);
}

namespace {

constexpr char kOutOfMemory[] = "Not enough memory!";

}  // namespace

void MaxflowGraph::Fail() {
    if (!out_of_memory_ && error_callback_) error_callback_(kOutOfMemory);
    out_of_memory_ = true;
}

Status MaxflowGraph::Failure() const {
    return out_of_memory_ ? Status::Error(std::string("Error: ") + kOutOfMemory) : Status::Ok();
}

// Growth by half the capacity. Nodes and arcs are addressed by number, so nothing needs fixing up when
// an array moves.
bool MaxflowGraph::Grow_Nodes() {
    long long capacity = static_cast<long long>(node_capacity_) + node_capacity_ / 2;
    if (capacity < static_cast<long long>(node_count_) + 1)
        capacity = static_cast<long long>(node_count_) + 1;
    if (capacity > INT_MAX) capacity = INT_MAX;
    Node* grown = capacity > node_capacity_
                      ? static_cast<Node*>(std::realloc(nodes_, static_cast<size_t>(capacity) * sizeof(Node)))
                      : nullptr;
    if (!grown) {
        Fail();
        return false;
    }
    nodes_ = grown;
    node_capacity_ = static_cast<int>(capacity);
    return true;
}

bool MaxflowGraph::Grow_Arcs() {
    long long capacity = static_cast<long long>(arc_capacity_) + arc_capacity_ / 2;
    if (capacity % 2) ++capacity;
    if (capacity > INT_MAX - 1) capacity = INT_MAX - 1;
    Arc* grown = capacity >= static_cast<long long>(arc_count_) + 2
                     ? static_cast<Arc*>(std::realloc(arcs_, static_cast<size_t>(capacity) * sizeof(Arc)))
                     : nullptr;
    if (!grown) {
        Fail();
        return false;
    }
    arcs_ = grown;
    arc_capacity_ = static_cast<int>(capacity);
    return true;
}

int MaxflowGraph::Add_Node() {
    if (out_of_memory_) return -1;
    if (node_count_ == node_capacity_ && !Grow_Nodes()) return -1;
    Node& n = nodes_[node_count_];
    n.first_arc = -1;
    n.parent = kNoParent;
    n.parent_node = -1;
    n.next_active = -1;
    n.time_stamp = 0;
    n.distance = 0;
    n.terminal_cap = 0;
    n.in_sink_tree = false;
    return node_count_++;
}

void MaxflowGraph::Add_Terminal_Weights(int i, int cap_source, int cap_sink) {
    if (out_of_memory_) return;
    assert(i >= 0 && i < node_count_);
    assert(cap_source >= 0 && cap_sink >= 0);
    const int delta = nodes_[i].terminal_cap;
    if (delta > 0)
        cap_source = Saturating_Add(cap_source, delta);
    else
        cap_sink = Saturating_Add(cap_sink, -delta);
    flow_ += cap_source < cap_sink ? cap_source : cap_sink;
    nodes_[i].terminal_cap = cap_source - cap_sink;
}

void MaxflowGraph::Add_Edge(int i, int j, int cap, int rev_cap) {
    if (out_of_memory_) return;
    assert(i >= 0 && i < node_count_ && j >= 0 && j < node_count_);
    assert(cap >= 0 && rev_cap >= 0);
    if (arc_count_ + 2 > arc_capacity_ && !Grow_Arcs()) return;
    const int a = arc_count_;
    const int b = a + 1;
    arc_count_ += 2;
    arcs_[a].target = j;
    arcs_[a].next_arc = nodes_[i].first_arc;
    arcs_[a].residual = cap;
    nodes_[i].first_arc = a;
    arcs_[b].target = i;
    arcs_[b].next_arc = nodes_[j].first_arc;
    arcs_[b].residual = rev_cap;
    nodes_[j].first_arc = b;
}

// Appends i to the queue being filled, unless it is queued already (or is the node being grown, which
// points to itself).
inline void MaxflowGraph::Set_Active(int i) {
    if (nodes_[i].next_active != -1) return;
    if (queue_last_[1] >= 0)
        nodes_[queue_last_[1]].next_active = i;
    else
        queue_first_[1] = i;
    queue_last_[1] = i;
    nodes_[i].next_active = i;
}

// Pops active nodes until one still has a parent; when the processed queue runs dry the filled one takes
// its place. -1 when both are empty.
inline int MaxflowGraph::Next_Active() {
    for (;;) {
        int i = queue_first_[0];
        if (i < 0) {
            queue_first_[0] = i = queue_first_[1];
            queue_last_[0] = queue_last_[1];
            queue_first_[1] = queue_last_[1] = -1;
            if (i < 0) return -1;
        }
        Node& n = nodes_[i];
        if (n.next_active == i)
            queue_first_[0] = queue_last_[0] = -1;
        else
            queue_first_[0] = n.next_active;
        n.next_active = -1;
        if (n.parent != kNoParent) return i;
    }
}

inline void MaxflowGraph::Set_Orphan_Front(int i) {
    nodes_[i].parent = kOrphan;
    OrphanItem* item = orphan_pool_->Take();
    if (!item) {
        Fail();
        return;
    }
    item->node = i;
    item->next = orphan_first_;
    orphan_first_ = item;
    if (!orphan_last_) orphan_last_ = item;
}

inline void MaxflowGraph::Set_Orphan_Rear(int i) {
    nodes_[i].parent = kOrphan;
    OrphanItem* item = orphan_pool_->Take();
    if (!item) {
        Fail();
        return;
    }
    item->node = i;
    item->next = nullptr;
    if (orphan_last_)
        orphan_last_->next = item;
    else
        orphan_first_ = item;
    orphan_last_ = item;
}

// Pushes the bottleneck capacity along source root -> ... -> s -> t -> ... -> sink root, where the
// meeting arc runs from s (source tree) to t (sink tree). Nodes whose parent arc (or terminal arc, for
// a root) is saturated become orphans.
void MaxflowGraph::Augment(int meet) {
    const int s_start = arcs_[meet ^ 1].target;
    const int t_start = arcs_[meet].target;

    int bottleneck = arcs_[meet].residual;
    int i = s_start;
    for (int p; (p = nodes_[i].parent) != kTerminal; i = nodes_[i].parent_node)
        if (arcs_[p ^ 1].residual < bottleneck) bottleneck = arcs_[p ^ 1].residual;
    if (nodes_[i].terminal_cap < bottleneck) bottleneck = nodes_[i].terminal_cap;
    i = t_start;
    for (int p; (p = nodes_[i].parent) != kTerminal; i = nodes_[i].parent_node)
        if (arcs_[p].residual < bottleneck) bottleneck = arcs_[p].residual;
    if (-nodes_[i].terminal_cap < bottleneck) bottleneck = -nodes_[i].terminal_cap;

    arcs_[meet ^ 1].residual = Saturating_Add(arcs_[meet ^ 1].residual, bottleneck);
    arcs_[meet].residual -= bottleneck;
    i = s_start;
    for (int p; (p = nodes_[i].parent) != kTerminal;) {
        arcs_[p].residual = Saturating_Add(arcs_[p].residual, bottleneck);
        arcs_[p ^ 1].residual -= bottleneck;
        const int up = nodes_[i].parent_node;
        if (arcs_[p ^ 1].residual == 0) Set_Orphan_Front(i);
        i = up;
    }
    nodes_[i].terminal_cap -= bottleneck;
    if (nodes_[i].terminal_cap == 0) Set_Orphan_Front(i);
    i = t_start;
    for (int p; (p = nodes_[i].parent) != kTerminal;) {
        arcs_[p ^ 1].residual = Saturating_Add(arcs_[p ^ 1].residual, bottleneck);
        arcs_[p].residual -= bottleneck;
        const int up = nodes_[i].parent_node;
        if (arcs_[p].residual == 0) Set_Orphan_Front(i);
        i = up;
    }
    nodes_[i].terminal_cap += bottleneck;
    if (nodes_[i].terminal_cap == 0) Set_Orphan_Front(i);

    flow_ += bottleneck;
}

// Source orphan i: re-attach it to the source-tree neighbour j (with residual capacity j->i) that is
// closest to the source, or free it. Distances to the terminal are found by walking up the tree; a walk
// ends early at a node whose distance was already established at the current clock, and every node on
// a completed walk gets its distance cached with the current clock.
void MaxflowGraph::Process_Source_Orphan(int i) {
    int best_arc = kNoParent;
    int best_distance = kInfiniteDistance;
    for (int a0 = nodes_[i].first_arc; a0 >= 0; a0 = arcs_[a0].next_arc) {
        if (arcs_[a0 ^ 1].residual <= 0) continue;
        int j = arcs_[a0].target;
        if (nodes_[j].in_sink_tree || nodes_[j].parent == kNoParent) continue;
        int d = 0;
        for (int k = j;;) {
            Node& n = nodes_[k];
            if (n.time_stamp == clock_) {
                d += n.distance;
                break;
            }
            const int a = n.parent;
            ++d;
            if (a == kTerminal) {
                n.time_stamp = clock_;
                n.distance = 1;
                break;
            }
            if (a == kOrphan) {
                d = kInfiniteDistance;
                break;
            }
            k = n.parent_node;
        }
        if (d == kInfiniteDistance) continue;
        if (d < best_distance) {
            best_arc = a0;
            best_distance = d;
        }
        for (int k = j; nodes_[k].time_stamp != clock_; k = nodes_[k].parent_node) {
            nodes_[k].time_stamp = clock_;
            nodes_[k].distance = d--;
        }
    }

    Node& n = nodes_[i];
    if (best_arc != kNoParent) {
        n.parent = best_arc;
        n.parent_node = arcs_[best_arc].target;
        n.time_stamp = clock_;
        n.distance = best_distance + 1;
        return;
    }
    // No way back to the source: i becomes free, its source-tree neighbours that could grow into it are
    // activated, and its children become orphans.
    n.parent = kNoParent;
    for (int a0 = n.first_arc; a0 >= 0; a0 = arcs_[a0].next_arc) {
        const int j = arcs_[a0].target;
        const int pj = nodes_[j].parent;
        if (nodes_[j].in_sink_tree || pj == kNoParent) continue;
        if (arcs_[a0 ^ 1].residual > 0) Set_Active(j);
        if (pj >= 0 && nodes_[j].parent_node == i) Set_Orphan_Rear(j);
    }
}

// Mirror image of Process_Source_Orphan: a sink orphan needs residual capacity i->j towards the sink.
void MaxflowGraph::Process_Sink_Orphan(int i) {
    int best_arc = kNoParent;
    int best_distance = kInfiniteDistance;
    for (int a0 = nodes_[i].first_arc; a0 >= 0; a0 = arcs_[a0].next_arc) {
        if (arcs_[a0].residual <= 0) continue;
        int j = arcs_[a0].target;
        if (!nodes_[j].in_sink_tree || nodes_[j].parent == kNoParent) continue;
        int d = 0;
        for (int k = j;;) {
            Node& n = nodes_[k];
            if (n.time_stamp == clock_) {
                d += n.distance;
                break;
            }
            const int a = n.parent;
            ++d;
            if (a == kTerminal) {
                n.time_stamp = clock_;
                n.distance = 1;
                break;
            }
            if (a == kOrphan) {
                d = kInfiniteDistance;
                break;
            }
            k = n.parent_node;
        }
        if (d == kInfiniteDistance) continue;
        if (d < best_distance) {
            best_arc = a0;
            best_distance = d;
        }
        for (int k = j; nodes_[k].time_stamp != clock_; k = nodes_[k].parent_node) {
            nodes_[k].time_stamp = clock_;
            nodes_[k].distance = d--;
        }
    }

    Node& n = nodes_[i];
    if (best_arc != kNoParent) {
        n.parent = best_arc;
        n.parent_node = arcs_[best_arc].target;
        n.time_stamp = clock_;
        n.distance = best_distance + 1;
        return;
    }
    n.parent = kNoParent;
    for (int a0 = n.first_arc; a0 >= 0; a0 = arcs_[a0].next_arc) {
        const int j = arcs_[a0].target;
        const int pj = nodes_[j].parent;
        if (!nodes_[j].in_sink_tree || pj == kNoParent) continue;
        if (arcs_[a0].residual > 0) Set_Active(j);
        if (pj >= 0 && nodes_[j].parent_node == i) Set_Orphan_Rear(j);
    }
}

// Processes the orphan list in rounds: the first item is taken alone, the rest is set aside; orphans
// created meanwhile are appended to the short list and handled before the set-aside part.
void MaxflowGraph::Adopt_Orphans() {
    while (orphan_first_) {
        OrphanItem* aside = orphan_first_->next;
        orphan_first_->next = nullptr;
        orphan_last_ = orphan_first_;
        while (OrphanItem* item = orphan_first_) {
            orphan_first_ = item->next;
            if (!orphan_first_) orphan_last_ = nullptr;
            const int i = item->node;
            orphan_pool_->Give(item);
            if (nodes_[i].in_sink_tree)
                Process_Sink_Orphan(i);
            else
                Process_Source_Orphan(i);
        }
        orphan_first_ = aside;  // orphan_last_ is reset when the next round starts
    }
}

// One tick per growth step. Before the clock would reach its limit, every tree node's cached distance is
// replaced by its true depth with time stamp 0 and the clock restarts at 1. This keeps the ordering that
// the re-hanging test relies on (along a tree path, time stamps do not decrease towards the root and,
// at equal stamps, distances decrease), so that re-hanging can never close a cycle. Called between
// growth and augmentation, when there are no orphans.
void MaxflowGraph::Advance_Clock() {
    if (++clock_ < clock_limit_) return;
    for (int i = 0; i < node_count_; ++i) nodes_[i].time_stamp = -1;
    for (int i = 0; i < node_count_; ++i) {
        if (nodes_[i].parent == kNoParent || nodes_[i].time_stamp == 0) continue;
        int d = 0;
        for (int k = i;;) {
            Node& n = nodes_[k];
            if (n.time_stamp == 0) {
                d += n.distance;
                break;
            }
            ++d;
            if (n.parent == kTerminal) {
                n.time_stamp = 0;
                n.distance = 1;
                break;
            }
            k = n.parent_node;
        }
        for (int k = i; nodes_[k].time_stamp != 0; k = nodes_[k].parent_node) {
            nodes_[k].time_stamp = 0;
            nodes_[k].distance = d--;
        }
    }
    for (int i = 0; i < node_count_; ++i)
        if (nodes_[i].time_stamp < 0) nodes_[i].time_stamp = 0;
    clock_ = 1;
}

std::int64_t MaxflowGraph::Run_Maxflow() {
    if (out_of_memory_) return -1;
    if (!orphan_pool_) orphan_pool_ = new (std::nothrow) ChunkPool();
    if (!orphan_pool_) {
        Fail();
        return -1;
    }

    queue_first_[0] = queue_first_[1] = queue_last_[0] = queue_last_[1] = -1;
    orphan_first_ = orphan_last_ = nullptr;
    clock_ = 0;
    for (int i = 0; i < node_count_; ++i) {
        Node& n = nodes_[i];
        n.next_active = -1;
        n.time_stamp = clock_;
        if (n.terminal_cap != 0) {
            n.in_sink_tree = n.terminal_cap < 0;
            n.parent = kTerminal;
            n.distance = 1;
            Set_Active(i);
        } else {
            n.parent = kNoParent;
        }
    }

    int current = -1;  // the node grown last; it is grown again while it still reaches the other tree
    for (;;) {
        int i = current;
        if (i >= 0) {
            nodes_[i].next_active = -1;
            if (nodes_[i].parent == kNoParent) i = -1;
        }
        if (i < 0 && (i = Next_Active()) < 0) break;

        // Growth: extend i's tree over its free neighbours; stop at the first arc into the other tree.
        Node& n = nodes_[i];
        int meet = -1;
        if (!n.in_sink_tree) {
            for (int a = n.first_arc; a >= 0; a = arcs_[a].next_arc) {
                if (arcs_[a].residual <= 0) continue;
                const int j = arcs_[a].target;
                Node& m = nodes_[j];
                if (m.parent == kNoParent) {
                    m.in_sink_tree = false;
                    m.parent = a ^ 1;
                    m.parent_node = i;
                    m.time_stamp = n.time_stamp;
                    m.distance = n.distance + 1;
                    Set_Active(j);
                } else if (m.in_sink_tree) {
                    meet = a;
                    break;
                } else if (m.time_stamp <= n.time_stamp && m.distance > n.distance) {
                    // Re-hang j under i: a shorter path to the source.
                    m.parent = a ^ 1;
                    m.parent_node = i;
                    m.time_stamp = n.time_stamp;
                    m.distance = n.distance + 1;
                }
            }
        } else {
            for (int a = n.first_arc; a >= 0; a = arcs_[a].next_arc) {
                if (arcs_[a ^ 1].residual <= 0) continue;
                const int j = arcs_[a].target;
                Node& m = nodes_[j];
                if (m.parent == kNoParent) {
                    m.in_sink_tree = true;
                    m.parent = a ^ 1;
                    m.parent_node = i;
                    m.time_stamp = n.time_stamp;
                    m.distance = n.distance + 1;
                    Set_Active(j);
                } else if (!m.in_sink_tree) {
                    meet = a ^ 1;
                    break;
                } else if (m.time_stamp <= n.time_stamp && m.distance > n.distance) {
                    m.parent = a ^ 1;
                    m.parent_node = i;
                    m.time_stamp = n.time_stamp;
                    m.distance = n.distance + 1;
                }
            }
        }

        Advance_Clock();

        if (meet < 0) {
            current = -1;
            continue;
        }
        n.next_active = i;  // stays active: grown again at once
        current = i;
        Augment(meet);
        Adopt_Orphans();
        if (out_of_memory_) return -1;
    }

    delete orphan_pool_;
    orphan_pool_ = nullptr;
    ++run_count_;
    return flow_;
}
