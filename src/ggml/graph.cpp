// Computation graphs: the post-order walk from a result along its operands,
// forward building, gradient reset, the text listing and the Graphviz export.
#include "executor.h"

#include "cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Membership tests of the walk: linear scans of the record's lists, by
// identity. They are most of the cost of building a large graph (a tensor
// seen for the first time is looked for in both whole lists), so they compare
// blocks of entries without a branch (four or eight per vector compare where
// the kernel level has AVX2 or AVX-512), and look at the newest entries first (a tensor seen
// again is most often an operand just listed).
bool list_has_plain(struct ggml_tensor *const *list, int n, const struct ggml_tensor *t) {
    int i = n;
    for (; i >= 16; i -= 16) {
        struct ggml_tensor *const *block = list + i - 16;
        bool hit = false;
        for (int j = 0; j < 16; j++) {
            hit |= block[j] == t;
        }
        if (hit) {
            return true;
        }
    }
    while (i > 0) {
        if (list[--i] == t) {
            return true;
        }
    }
    return false;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool list_has_avx2(struct ggml_tensor *const *list, int n,
                                                   const struct ggml_tensor *t) {
    const __m256i key = _mm256_set1_epi64x((long long)(uintptr_t)t);
    int i = n;
    for (; i >= 16; i -= 16) {
        const __m256i *block = (const __m256i *)(list + i - 16);
        const __m256i e0 = _mm256_cmpeq_epi64(_mm256_loadu_si256(block + 0), key);
        const __m256i e1 = _mm256_cmpeq_epi64(_mm256_loadu_si256(block + 1), key);
        const __m256i e2 = _mm256_cmpeq_epi64(_mm256_loadu_si256(block + 2), key);
        const __m256i e3 = _mm256_cmpeq_epi64(_mm256_loadu_si256(block + 3), key);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e2, e3));
        if (!_mm256_testz_si256(any, any)) {
            return true;
        }
    }
    while (i > 0) {
        if (list[--i] == t) {
            return true;
        }
    }
    return false;
}

// Eight entries per compare, 32 per branch.
__attribute__((target("avx512f"))) bool list_has_avx512(struct ggml_tensor *const *list, int n,
                                                       const struct ggml_tensor *t) {
    const __m512i key = _mm512_set1_epi64((long long)(uintptr_t)t);
    int i = n;
    for (; i >= 32; i -= 32) {
        struct ggml_tensor *const *block = list + i - 32;
        const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(block + 0), key) |
                             _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(block + 8), key) |
                             _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(block + 16), key) |
                             _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(block + 24), key);
        if (hit != 0) {
            return true;
        }
    }
    for (; i >= 8; i -= 8) {
        if (_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(list + i - 8), key) != 0) {
            return true;
        }
    }
    while (i > 0) {
        if (list[--i] == t) {
            return true;
        }
    }
    return false;
}
#endif

bool list_has(struct ggml_tensor *const *list, int n, const struct ggml_tensor *t) {
#if defined(__x86_64__)
    // the levels above AVX2 have AVX-512
    if ((int)ggml_simd_active() > (int)GGML_SIMD_AVX2) {
        return list_has_avx512(list, n, t);
    }
    if (ggml_simd_active() == GGML_SIMD_AVX2) {
        return list_has_avx2(list, n, t);
    }
#endif
    return list_has_plain(list, n, t);
}

bool graph_has_node(const struct ggml_cgraph *cgraph, const struct ggml_tensor *node) {
    return list_has(cgraph->nodes, cgraph->n_nodes, node);
}

bool graph_has_leaf(const struct ggml_cgraph *cgraph, const struct ggml_tensor *node) {
    return list_has(cgraph->leafs, cgraph->n_leafs, node);
}

// Whether the walk has listed the tensor already: the list it would be put in
// now is looked at first (it can be in the other one only if its operator or
// gradient changed since).
bool graph_has(const struct ggml_cgraph *cgraph, const struct ggml_tensor *node) {
    if (node->op == GGML_OP_NONE && node->grad == nullptr) {
        return graph_has_leaf(cgraph, node) || graph_has_node(cgraph, node);
    }
    return graph_has_node(cgraph, node) || graph_has_leaf(cgraph, node);
}

// Every tensor on the walk's stack is distinct (operands are created before
// their users) and not yet listed, and each of them is listed when its frame
// ends. A stack deeper than the room left in both lists can therefore never
// complete; stopping early keeps an over-long chain (or a hand-wired cycle)
// from exhausting the thread's stack.
void ggml_visit_parents(struct ggml_cgraph *cgraph, struct ggml_tensor *node, int depth) {
    GGML_ASSERT(cgraph->n_nodes + cgraph->n_leafs + depth <= 2 * GGML_MAX_NODES);

    // linear scans keep the record a plain value without side tables
    if (graph_has(cgraph, node)) {
        return;
    }

    if (node->src0 != nullptr) {
        ggml_visit_parents(cgraph, node->src0, depth + 1);
    }

    if (node->src1 != nullptr) {
        ggml_visit_parents(cgraph, node->src1, depth + 1);
    }

    for (int i = 0; i < GGML_MAX_OPT; i++) {
        if (node->opt[i] != nullptr) {
            ggml_visit_parents(cgraph, node->opt[i], depth + 1);
        }
    }

    if (node->op == GGML_OP_NONE && node->grad == nullptr) {
        GGML_ASSERT(cgraph->n_leafs < GGML_MAX_NODES);

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_ASSERT(cgraph->n_nodes < GGML_MAX_NODES);

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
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

    ggml_visit_parents(cgraph, tensor, 0);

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
