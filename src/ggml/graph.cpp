// Computation graphs: the post-order walk from a result along its operands,
// forward building, gradient reset, the text listing and the Graphviz export.
#include "executor.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Whether a graph lists the tensor among its nodes (the DOT export's test).
bool graph_has_node(const struct ggml_cgraph *cgraph, const struct ggml_tensor *node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// The walk's record of what a graph lists: the set of tensors in its two
// lists, kept by each thread for the last graph it expanded together with a
// copy of that graph's lists as the walk left them. An expansion of the same
// record whose lists are still exactly that copy reuses the set; any other
// (another record, or lists changed in between) builds it again from the
// record. Membership is then one probe instead of scans of both lists, and
// every answer is the one the scans would give.
class walk_set {
  public:
    // Makes the set that of cgraph's lists.
    void start(const struct ggml_cgraph *cgraph) {
        if (cgraph == graph_ && cgraph->n_nodes == (int)nodes_.size() &&
            cgraph->n_leafs == (int)leafs_.size() && same(cgraph->nodes, nodes_) &&
            same(cgraph->leafs, leafs_)) {
            return;
        }
        graph_ = cgraph;
        nodes_.assign(cgraph->nodes, cgraph->nodes + cgraph->n_nodes);
        leafs_.assign(cgraph->leafs, cgraph->leafs + cgraph->n_leafs);
        size_t cap = 1024;
        while (cap < 2 * (nodes_.size() + leafs_.size())) {
            cap *= 2;
        }
        slots_.assign(cap, nullptr);
        count_ = 0;
        for (const struct ggml_tensor *t : nodes_) {
            insert(t);
        }
        for (const struct ggml_tensor *t : leafs_) {
            insert(t);
        }
    }

    bool has(const struct ggml_tensor *t) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = slot_of(t, mask);; i = (i + 1) & mask) {
            if (slots_[i] == t) {
                return true;
            }
            if (slots_[i] == nullptr) {
                return false;
            }
        }
    }

    // The walk appended t to the graph's nodes or leafs.
    void listed(struct ggml_tensor *t, bool leaf) {
        (leaf ? leafs_ : nodes_).push_back(t);
        insert(t);
    }

  private:
    static bool same(struct ggml_tensor *const *list, const std::vector<struct ggml_tensor *> &copy) {
        return copy.empty() || std::memcmp(list, copy.data(), copy.size() * sizeof(copy[0])) == 0;
    }

    static size_t slot_of(const struct ggml_tensor *t, size_t mask) {
        const uint64_t h = (uint64_t)(uintptr_t)t * 0x9E3779B97F4A7C15ull;
        return (size_t)(h >> 32) & mask;
    }

    void insert(const struct ggml_tensor *t) {
        if (2 * (count_ + 1) > slots_.size()) {
            std::vector<const struct ggml_tensor *> old(2 * slots_.size(), nullptr);
            old.swap(slots_);
            count_ = 0;
            for (const struct ggml_tensor *o : old) {
                if (o != nullptr) {
                    insert(o);
                }
            }
        }
        const size_t mask = slots_.size() - 1;
        size_t i = slot_of(t, mask);
        while (slots_[i] != nullptr) {
            if (slots_[i] == t) {
                return; // listed twice by hand: one entry is enough
            }
            i = (i + 1) & mask;
        }
        slots_[i] = t;
        count_++;
    }

    const struct ggml_cgraph *graph_ = nullptr;
    std::vector<struct ggml_tensor *> nodes_, leafs_;
    std::vector<const struct ggml_tensor *> slots_ = std::vector<const struct ggml_tensor *>(1024);
    size_t count_ = 0;
};

thread_local walk_set this_thread_walk;

// Every tensor on the walk's stack is distinct (operands are created before
// their users) and not yet listed, and each of them is listed when its frame
// ends. A stack deeper than the room left in both lists can therefore never
// complete; stopping early keeps an over-long chain (or a hand-wired cycle)
// from exhausting the thread's stack.
void ggml_visit_parents(walk_set &seen, struct ggml_cgraph *cgraph, struct ggml_tensor *node,
                        int depth) {
    GGML_ASSERT(cgraph->n_nodes + cgraph->n_leafs + depth <= 2 * GGML_MAX_NODES);

    if (seen.has(node)) {
        return;
    }

    if (node->src0 != nullptr) {
        ggml_visit_parents(seen, cgraph, node->src0, depth + 1);
    }

    if (node->src1 != nullptr) {
        ggml_visit_parents(seen, cgraph, node->src1, depth + 1);
    }

    for (int i = 0; i < GGML_MAX_OPT; i++) {
        if (node->opt[i] != nullptr) {
            ggml_visit_parents(seen, cgraph, node->opt[i], depth + 1);
        }
    }

    if (node->op == GGML_OP_NONE && node->grad == nullptr) {
        GGML_ASSERT(cgraph->n_leafs < GGML_MAX_NODES);

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
        seen.listed(node, true);
    } else {
        GGML_ASSERT(cgraph->n_nodes < GGML_MAX_NODES);

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
        seen.listed(node, false);
    }
}

// The first node of the graph whose gradient is node, if any.
struct ggml_tensor *graph_get_parent(const struct ggml_cgraph *cgraph,
                                     const struct ggml_tensor *node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor *parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return nullptr;
}

// Operator code of a node, checked before it indexes the label tables.
int op_index(const struct ggml_tensor *node) {
    const int op = (int)node->op;
    GGML_ASSERT(op >= 0 && op < GGML_OP_COUNT);
    return op;
}

} // namespace

void ggml_build_forward_expand(struct ggml_cgraph *cgraph, struct ggml_tensor *tensor) {
    void *prof_data = nullptr;
    const ggml_profile_fn prof = ggml_profile_hook(&prof_data);
    const int64_t t_begin = prof ? ggml_profile_clock_ns() : 0;

    const int n0 = cgraph->n_nodes;

    walk_set &seen = this_thread_walk;
    seen.start(cgraph);
    ggml_visit_parents(seen, cgraph, tensor, 0);

    if (prof) {
        struct ggml_profile_event ev = {GGML_PROFILE_EXPAND, nullptr,
                                        ggml_profile_clock_ns() - t_begin, 0};
        prof(&ev, prof_data);
    }

    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the walk appends its start last
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_cgraph ggml_build_forward(struct ggml_tensor *tensor) {
    struct ggml_cgraph result = {};

    ggml_build_forward_expand(&result, tensor);

    return result;
}

void ggml_graph_reset(struct ggml_cgraph *cgraph) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor *grad = cgraph->grads[i];
        if (grad != nullptr) {
            ggml_set_zero(grad);
        }
    }
}

void ggml_graph_print(const struct ggml_cgraph *cgraph) {
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = {0};
    bool used[GGML_OP_COUNT] = {false};

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor *node = cgraph->nodes[i];

        const int op = op_index(node);
        perf_total_per_op_us[op] += node->perf_time_us;
        used[op] = true;

        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / "
               "%7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], GGML_OP_LABEL[op],
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               (double)node->perf_cycles / (double)ggml_cycles_per_ms(),
               (double)node->perf_cycles / (double)ggml_cycles_per_ms() / (double)node->perf_runs,
               (double)node->perf_time_us / 1000.0,
               (double)node->perf_time_us / 1000.0 / node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct ggml_tensor *node = cgraph->leafs[i];

        printf(" - %3d: [ %6d, %6d] %8s\n", i, node->ne[0], node->ne[1],
               GGML_OP_LABEL[op_index(node)]);
    }

    for (int i = 0; i < GGML_OP_COUNT; i++) {
        if (i > GGML_OP_FLASH_FF && !used[i]) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_OP_LABEL[i],
               (double)perf_total_per_op_us[i] / 1000.0);
    }

    printf("========================================\n");
}

void ggml_graph_dump_dot(const struct ggml_cgraph *gb, const struct ggml_cgraph *gf,
                         const char *filename) {
    char color[16];

    FILE *fp = fopen(filename, "w");
    if (fp == nullptr) {
        // nothing to write to: say so and leave the graphs alone
        fprintf(stderr, "%s: failed to open '%s'\n", __func__, filename);
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor *node = gb->nodes[i];

        if (graph_get_parent(gb, node) != nullptr) {
            continue;
        }

        if (node->is_param) {
            snprintf(color, sizeof(color), "yellow");
        } else if (node->grad != nullptr) {
            if (gf == nullptr || graph_has_node(gf, node)) {
                snprintf(color, sizeof(color), "green");
            } else {
                snprintf(color, sizeof(color), "lightblue");
            }
        } else {
            snprintf(color, sizeof(color), "white");
        }

        fprintf(fp,
                "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | "
                "<x>%s",
                (void *)node, color, i, node->ne[0], node->ne[1], GGML_OP_SYMBOL[op_index(node)]);

        if (node->grad != nullptr) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_OP_SYMBOL[op_index(node->grad)]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor *node = gb->leafs[i];

        snprintf(color, sizeof(color), "pink");

        if (ggml_nelements(node) == 1) {
            fprintf(fp,
                    "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; "
                    "]\n",
                    (void *)node, color, (double)ggml_get_f32_1d(node, 0));
        } else {
            fprintf(fp,
                    "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d "
                    "[%d, %d]\"; ]\n",
                    (void *)node, color, i, node->ne[0], node->ne[1]);
        }
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor *node = gb->nodes[i];

        struct ggml_tensor *parent = graph_get_parent(gb, node);

        if (node->src0 != nullptr) {
            struct ggml_tensor *parent0 = graph_get_parent(gb, node->src0);

            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"x\"; ]\n",
                    parent0 ? (void *)parent0 : (void *)node->src0, parent0 ? "g" : "x",
                    parent ? (void *)parent : (void *)node, parent ? "g" : "x",
                    parent ? "empty" : "vee", parent ? "dashed" : "solid");
        }

        if (node->src1 != nullptr) {
            struct ggml_tensor *parent1 = graph_get_parent(gb, node->src1);

            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"y\"; ]\n",
                    parent1 ? (void *)parent1 : (void *)node->src1, parent1 ? "g" : "x",
                    parent ? (void *)parent : (void *)node, parent ? "g" : "x",
                    parent ? "empty" : "vee", parent ? "dashed" : "solid");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor *node = gb->leafs[i];

        if (node->src0 != nullptr) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (void *)node->src0, "x",
                    (void *)node, "x");
        }

        if (node->src1 != nullptr) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (void *)node->src1, "x",
                    (void *)node, "x");
        }
    }

    fprintf(fp, "}\n");

    const bool write_failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || write_failed) {
        fprintf(stderr, "%s: failed to write '%s'\n", __func__, filename);
        return;
    }

    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename, filename);
}
