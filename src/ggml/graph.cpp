// Computation graphs: the post-order walk from a result along its operands,
// forward building, gradient reset, the text listing and the Graphviz export.
#include "ggml-impl.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool graph_has_node(const struct ggml_cgraph *cgraph, const struct ggml_tensor *node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// Membership of a graph's lists, for the walk. The lists are searched by
// identity; rather than scanning them for every visited tensor (quadratic in
// the graph's size, and forward passes rebuild their graphs on every call),
// each thread keeps a hash set of the tensors listed in the record it last
// expanded, with a copy of both lists. An expansion first compares the copy
// with the record and rebuilds the set when they differ (another record, one
// copied over, or one changed by hand), so the answers are always those of
// the linear search.
struct graph_index {
    const struct ggml_cgraph *graph = nullptr;
    std::vector<const struct ggml_tensor *> nodes; // the record's lists as indexed
    std::vector<const struct ggml_tensor *> leafs;
    std::vector<const struct ggml_tensor *> slots; // open addressing, nullptr = free
    std::vector<size_t> used;                      // the occupied slots
    size_t mask = 0;

    static size_t hash(const struct ggml_tensor *t) {
        return (size_t)(((uintptr_t)t >> 4) * UINT64_C(0x9E3779B97F4A7C15) >> 20);
    }

    bool contains(const struct ggml_tensor *t) const {
        for (size_t i = hash(t) & mask;; i = (i + 1) & mask) {
            if (slots[i] == t) {
                return true;
            }
            if (slots[i] == nullptr) {
                return false;
            }
        }
    }

    void insert(const struct ggml_tensor *t) {
        size_t i = hash(t) & mask;
        while (slots[i] != nullptr) {
            i = (i + 1) & mask;
        }
        slots[i] = t;
        used.push_back(i);
    }

    // Makes the index describe cgraph's lists as they are now.
    void sync(const struct ggml_cgraph *cgraph) {
        const size_t nn = (size_t)cgraph->n_nodes;
        const size_t nl = (size_t)cgraph->n_leafs;
        if (graph == cgraph && nodes.size() == nn && leafs.size() == nl &&
            (nn == 0 || std::memcmp(nodes.data(), cgraph->nodes, nn * sizeof(void *)) == 0) &&
            (nl == 0 || std::memcmp(leafs.data(), cgraph->leafs, nl * sizeof(void *)) == 0)) {
            return;
        }
        graph = cgraph;
        nodes.assign(cgraph->nodes, cgraph->nodes + nn);
        leafs.assign(cgraph->leafs, cgraph->leafs + nl);
        // at most half full: both lists together hold at most 2 * GGML_MAX_NODES
        if (slots.empty()) {
            slots.resize((size_t)4 * GGML_MAX_NODES);
            mask = slots.size() - 1;
        }
        for (size_t i : used) {
            slots[i] = nullptr;
        }
        used.clear();
        for (const struct ggml_tensor *t : nodes) {
            insert(t);
        }
        for (const struct ggml_tensor *t : leafs) {
            insert(t);
        }
    }

    void add_node(const struct ggml_tensor *t) {
        nodes.push_back(t);
        insert(t);
    }

    void add_leaf(const struct ggml_tensor *t) {
        leafs.push_back(t);
        insert(t);
    }
};

static_assert(((4 * GGML_MAX_NODES) & (4 * GGML_MAX_NODES - 1)) == 0, "table size");

// Every tensor on the walk's stack is distinct (operands are created before
// their users) and not yet listed, and each of them is listed when its frame
// ends. A stack deeper than the room left in both lists can therefore never
// complete; stopping early keeps an over-long chain (or a hand-wired cycle)
// from exhausting the thread's stack.
void ggml_visit_parents(struct ggml_cgraph *cgraph, graph_index &index, struct ggml_tensor *node,
                        int depth) {
    GGML_ASSERT(cgraph->n_nodes + cgraph->n_leafs + depth <= 2 * GGML_MAX_NODES);

    // already listed, as a node or as a leaf
    if (index.contains(node)) {
        return;
    }

    if (node->src0 != nullptr) {
        ggml_visit_parents(cgraph, index, node->src0, depth + 1);
    }

    if (node->src1 != nullptr) {
        ggml_visit_parents(cgraph, index, node->src1, depth + 1);
    }

    for (int i = 0; i < GGML_MAX_OPT; i++) {
        if (node->opt[i] != nullptr) {
            ggml_visit_parents(cgraph, index, node->opt[i], depth + 1);
        }
    }

    if (node->op == GGML_OP_NONE && node->grad == nullptr) {
        GGML_ASSERT(cgraph->n_leafs < GGML_MAX_NODES);

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
        index.add_leaf(node);
    } else {
        GGML_ASSERT(cgraph->n_nodes < GGML_MAX_NODES);

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
        index.add_node(node);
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
    const int n0 = cgraph->n_nodes;

    thread_local graph_index index;
    index.sync(cgraph);
    ggml_visit_parents(cgraph, index, tensor, 0);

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

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor *node = cgraph->nodes[i];

        const int op = op_index(node);
        perf_total_per_op_us[op] += node->perf_time_us;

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
