// Computation graphs: post-order node and leaf lists, repeated expansion,
// parameters as nodes, gradient reset, the list limits, the text listing and
// the Graphviz export.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Ctx {
    ggml_context *ctx;
    explicit Ctx(size_t size = 1 << 20) {
        ggml_init_params p = {size, nullptr};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    operator ggml_context *() const { return ctx; }
};

std::vector<ggml_tensor *> nodes_of(const ggml_cgraph &g) {
    return std::vector<ggml_tensor *>(g.nodes, g.nodes + g.n_nodes);
}

std::vector<ggml_tensor *> leafs_of(const ggml_cgraph &g) {
    return std::vector<ggml_tensor *>(g.leafs, g.leafs + g.n_leafs);
}

std::string ptr(const void *p) {
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string temp_path(const char *name) {
    return testing::TempDir() + name;
}

using V = std::vector<ggml_tensor *>;

TEST(Graph, ExpandListsNodesAfterOperands) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);

    // a leaf alone: one leaf, no node
    ggml_cgraph g0 = ggml_build_forward(a);
    EXPECT_EQ(g0.n_nodes, 0);
    EXPECT_EQ(leafs_of(g0), V({a}));
    EXPECT_EQ(g0.n_threads, 0);
    EXPECT_EQ(g0.work, nullptr);
    EXPECT_EQ(g0.work_size, 0u);
    EXPECT_EQ(g0.perf_runs, 0);

    ggml_tensor *s = ggml_add(ctx, a, b);
    ggml_tensor *p = ggml_mul(ctx, s, a);

    ggml_cgraph g = ggml_build_forward(p);
    EXPECT_EQ(nodes_of(g), V({s, p}));
    EXPECT_EQ(leafs_of(g), V({a, b}));
    EXPECT_EQ(g.grads[0], nullptr);
    EXPECT_EQ(g.grads[1], nullptr);

    // nothing is repeated by further expansions
    ggml_build_forward_expand(&g, p);
    ggml_build_forward_expand(&g, s);
    ggml_build_forward_expand(&g, a);
    EXPECT_EQ(nodes_of(g), V({s, p}));
    EXPECT_EQ(leafs_of(g), V({a, b}));

    // a later expansion appends only its new ancestors, after everything else
    ggml_tensor *c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *q = ggml_sub(ctx, c, s);
    ggml_tensor *r = ggml_div(ctx, q, p);
    ggml_build_forward_expand(&g, r);
    EXPECT_EQ(nodes_of(g), V({s, p, q, r}));
    EXPECT_EQ(leafs_of(g), V({a, b, c}));
}

TEST(Graph, PostOrderVisitsFirstOperandSubtreeFirst) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);

    // diamond: shared is used by both branches and listed once
    ggml_tensor *shared = ggml_sqr(ctx, a);
    ggml_tensor *left = ggml_add(ctx, shared, b);
    ggml_tensor *right = ggml_mul(ctx, c, shared);
    ggml_tensor *top = ggml_sub(ctx, right, left);

    ggml_cgraph g = ggml_build_forward(top);
    EXPECT_EQ(nodes_of(g), V({shared, right, left, top}));
    EXPECT_EQ(leafs_of(g), V({c, a, b}));

    // further operands are visited after src0 and src1, in slot order
    ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor *k = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 3);
    ggml_tensor *v = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 3, 8);
    ggml_tensor *fa = ggml_flash_attn(ctx, q, k, v, true);
    ggml_cgraph gf = ggml_build_forward(fa);
    EXPECT_EQ(nodes_of(gf), V({fa}));
    EXPECT_EQ(leafs_of(gf), V({q, k, v, fa->opt[1]}));
}

TEST(Graph, ParametersAreNodesAndResetClearsGradients) {
    Ctx ctx;
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_param(ctx, x);
    ggml_tensor *y = ggml_add(ctx, x, b);

    ggml_cgraph g = ggml_build_forward(y);
    EXPECT_EQ(nodes_of(g), V({x, y}));
    EXPECT_EQ(leafs_of(g), V({b}));
    EXPECT_EQ(g.grads[0], x->grad);
    EXPECT_EQ(g.grads[1], y->grad);

    ggml_set_f32(x->grad, 3.0f);
    ggml_set_f32(y->grad, 4.0f);
    ggml_set_f32(b, 5.0f);
    // the recorded gradient is reset even after the node's grad was replaced
    ggml_tensor *old = y->grad;
    y->grad = ggml_dup_tensor(ctx, y);
    ggml_set_f32(y->grad, 6.0f);
    ggml_graph_reset(&g);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ggml_get_f32_1d(x->grad, i), 0.0f);
        EXPECT_EQ(ggml_get_f32_1d(old, i), 0.0f);
        EXPECT_EQ(ggml_get_f32_1d(y->grad, i), 6.0f);
        EXPECT_EQ(ggml_get_f32_1d(b, i), 5.0f);
    }

    // no gradients: nothing changes
    ggml_tensor *c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_f32(c, 7.0f);
    ggml_tensor *z = ggml_mul(ctx, c, b);
    ggml_set_f32(z, 8.0f);
    ggml_cgraph h = ggml_build_forward(z);
    ggml_graph_reset(&h);
    EXPECT_EQ(ggml_get_f32_1d(c, 0), 7.0f);
    EXPECT_EQ(ggml_get_f32_1d(z, 0), 8.0f);
}

// A chain like a model's layer stack builds up to the list limit.
TEST(Graph, LongChainBuildsUpToTheLimit) {
    Ctx ctx(4 << 20);
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor *t = a;
    for (int i = 0; i < GGML_MAX_NODES; i++) {
        t = ggml_transpose(ctx, t);
    }
    ggml_cgraph g = ggml_build_forward(t);
    EXPECT_EQ(g.n_nodes, GGML_MAX_NODES);
    EXPECT_EQ(g.nodes[GGML_MAX_NODES - 1], t);
    EXPECT_EQ(leafs_of(g), V({a}));
}

// What a graph lists is remembered between expansions (per thread, for the
// last record expanded); it must always be exactly what the record holds:
// expanding again changes nothing, a copy of the record or another record in
// between, a record emptied or edited by hand, all see their own lists.
TEST(Graph, MembershipFollowsTheRecord) {
    Ctx ctx(4 << 20);
    // layers that read a shared pool of leaves and earlier layers' results,
    // so that lookups hit all over both lists
    std::vector<ggml_tensor *> pool;
    for (int i = 0; i < 37; i++) {
        pool.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2));
    }
    ggml_tensor *x = pool[0];
    std::vector<ggml_tensor *> made;
    for (int i = 0; i < 300; i++) {
        ggml_tensor *other = (i % 3 == 0 || made.empty()) ? pool[(i * 7) % pool.size()]
                                                          : made[(i * 13) % made.size()];
        x = ggml_add(ctx, x, other);
        made.push_back(x);
    }

    std::unique_ptr<ggml_cgraph> g(new ggml_cgraph());
    ggml_build_forward_expand(g.get(), x);
    ASSERT_EQ(g->n_nodes, 300);
    ASSERT_EQ(g->n_leafs, 37);
    for (ggml_tensor *t : made) {
        ggml_build_forward_expand(g.get(), t);
    }
    for (ggml_tensor *t : pool) {
        ggml_build_forward_expand(g.get(), t);
    }
    EXPECT_EQ(g->n_nodes, 300);
    EXPECT_EQ(g->n_leafs, 37);
    const V nodes = nodes_of(*g), leafs = leafs_of(*g);

    // a copy grows on its own; the original, expanded next, has not changed
    ggml_tensor *p = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_tensor *y = ggml_add(ctx, x, p);
    std::unique_ptr<ggml_cgraph> h(new ggml_cgraph(*g));
    ggml_build_forward_expand(h.get(), y);
    EXPECT_EQ(h->n_nodes, 301);
    EXPECT_EQ(h->n_leafs, 38);
    ggml_build_forward_expand(g.get(), x);
    EXPECT_EQ(nodes_of(*g), nodes);
    EXPECT_EQ(leafs_of(*g), leafs);

    // a listed leaf that has since become a parameter is still found
    ggml_build_forward_expand(g.get(), y);
    ggml_set_param(ctx, p);
    ggml_build_forward_expand(g.get(), p);
    EXPECT_EQ(g->n_nodes, 301);
    EXPECT_EQ(g->n_leafs, 38);

    // the last node taken off by hand is listed again, at the end
    g->n_nodes--;
    ggml_build_forward_expand(g.get(), y);
    EXPECT_EQ(g->n_nodes, 301);
    EXPECT_EQ(g->nodes[300], y);
    // an entry replaced by hand (same counts): the replaced tensor is new again,
    // the one put in its place is known
    g->nodes[300] = made[0];
    ggml_build_forward_expand(g.get(), y);
    EXPECT_EQ(g->n_nodes, 302);
    EXPECT_EQ(g->nodes[301], y);

    // the same record emptied: everything is new again, in the same order
    *g = ggml_cgraph();
    ggml_build_forward_expand(g.get(), x);
    EXPECT_EQ(nodes_of(*g), nodes);
    EXPECT_EQ(leafs_of(*g), leafs);
}

TEST(GraphDeath, ListLimits) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx(8 << 20);

    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor *t = a;
    for (int i = 0; i < GGML_MAX_NODES + 1; i++) {
        t = ggml_transpose(ctx, t);
    }
    EXPECT_DEATH(ggml_build_forward(t),
                 "GGML_ASSERT: graph.cpp:[0-9]+: cgraph->n_nodes < GGML_MAX_NODES");

    // one more leaf than fits, reached before the nodes run out
    ggml_tensor *s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    for (int i = 0; i < GGML_MAX_NODES; i++) {
        s = ggml_add(ctx, s, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1));
    }
    EXPECT_DEATH(ggml_build_forward(s), "cgraph->n_leafs < GGML_MAX_NODES");

    // a chain too long to ever fit stops before it can exhaust the stack
    for (int i = 0; i < 4 * GGML_MAX_NODES; i++) {
        t = ggml_transpose(ctx, t);
    }
    EXPECT_DEATH(ggml_build_forward(t),
                 "cgraph->n_nodes \\+ cgraph->n_leafs \\+ depth <= 2 \\* GGML_MAX_NODES");

    // a hand-wired cycle is refused the same way
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor *y = ggml_neg(ctx, x);
    x->src0 = y;
    EXPECT_DEATH(ggml_build_forward(y), "depth <= 2 \\* GGML_MAX_NODES");
}

// Diagnostics index their label tables only with valid operator codes.
TEST(GraphDeath, InvalidOperatorCodeInDiagnostics) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor *n = ggml_neg(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2));
    ggml_cgraph g = ggml_build_forward(n);
    n->op = GGML_OP_COUNT;
    EXPECT_DEATH(ggml_graph_print(&g), "op >= 0 && op < GGML_OP_COUNT");
    const std::string path = temp_path("invalid.dot");
    EXPECT_DEATH(ggml_graph_dump_dot(&g, nullptr, path.c_str()), "op >= 0 && op < GGML_OP_COUNT");
    std::remove(path.c_str());
}

TEST(Graph, ListingFormat) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 12);
    ggml_set_param(ctx, b);
    ggml_tensor *r = ggml_reshape_3d(ctx, a, 2, 3, 2);
    ggml_tensor *t = ggml_transpose(ctx, r);
    ggml_cgraph g = {};
    ggml_build_forward_expand(&g, t);
    g.nodes[0]->perf_runs = 2;
    g.nodes[0]->perf_time_us = 3000;
    g.nodes[0]->perf_cycles = 5 * ggml_cycles_per_ms();
    g.nodes[1]->perf_runs = 1;
    g.nodes[1]->perf_time_us = 1500;

    testing::internal::CaptureStdout();
    ggml_graph_print(&g);
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expect = "=== GRAPH ===\n"
                         "n_nodes = 2\n"
                         " -   0: [      2,      3,      2]          RESHAPE   (  2) cpu =   5.000 /"
                         "   2.500 ms, wall =   3.000 /   1.500 ms\n"
                         " -   1: [      3,      2,      2]        TRANSPOSE   (  1) cpu =   0.000 /"
                         "   0.000 ms, wall =   1.500 /   1.500 ms\n"
                         "n_leafs = 1\n"
                         " -   0: [      4,      3]     NONE\n";
    // the document's codes all, later ones only where a node uses them
    for (int op = 0; op <= GGML_OP_FLASH_FF; op++) {
        char line[128];
        const double ms = op == GGML_OP_RESHAPE ? 3.0 : op == GGML_OP_TRANSPOSE ? 1.5 : 0.0;
        snprintf(line, sizeof line, "perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_OP_LABEL[op],
                 ms);
        expect += line;
    }
    expect += "========================================\n";
    EXPECT_EQ(out, expect);

    // the flag column: "x" for a parameter, "g" for a gradient-carrying node
    ggml_cgraph h = ggml_build_forward(ggml_add(ctx, b, b));
    ASSERT_EQ(h.n_nodes, 2);
    h.nodes[0]->perf_runs = h.nodes[1]->perf_runs = 1;
    testing::internal::CaptureStdout();
    ggml_graph_print(&h);
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find(" -   0: [     12,      1,      1]             NONE x (  1)"),
              std::string::npos)
        << out2;
    EXPECT_NE(out2.find(" -   1: [     12,      1,      1]              ADD g (  1)"),
              std::string::npos)
        << out2;

    // a code beyond the document's gets its total line once a node uses it
    EXPECT_EQ(out.find("RMS_NORM"), std::string::npos);
    ggml_cgraph n = ggml_build_forward(ggml_rms_norm(ctx, a, 1e-5f));
    n.nodes[0]->perf_runs = 1;
    testing::internal::CaptureStdout();
    ggml_graph_print(&n);
    const std::string out3 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out3.find("perf_total_per_op_us[        RMS_NORM] =   0.000 ms\n"
                        "========================================\n"),
              std::string::npos)
        << out3;
}

TEST(Graph, DotExportOfForwardGraph) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor *k = ggml_new_f32(ctx, 0.25f);
    ggml_tensor *s = ggml_add(ctx, a, b);
    ggml_tensor *m = ggml_scale(ctx, s, k);
    ggml_cgraph g = ggml_build_forward(m);

    const std::string path = temp_path("forward.dot");
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(&g, nullptr, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ggml_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " +
                       path + ".png\n");

    const std::string rec = " [ style = filled; fillcolor = ";
    const std::string expect =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = LR;\n"
        "  \"" + ptr(s) + "\"" + rec + "white; shape = record; label=\"0 [4, 3] | <x>x+y\"; ]\n"
        "  \"" + ptr(m) + "\"" + rec + "white; shape = record; label=\"1 [4, 3] | <x>x*v\"; ]\n"
        "  \"" + ptr(a) + "\"" + rec + "pink; shape = record; label=\"<x>CONST 0 [4, 3]\"; ]\n"
        "  \"" + ptr(b) + "\"" + rec + "pink; shape = record; label=\"<x>CONST 1 [4, 3]\"; ]\n"
        "  \"" + ptr(k) + "\"" + rec + "pink; shape = record; label=\"<x>2.5e-01\"; ]\n"
        "  \"" + ptr(a) + "\":x -> \"" + ptr(s) +
        "\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"" + ptr(b) + "\":x -> \"" + ptr(s) +
        "\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"" + ptr(s) + "\":x -> \"" + ptr(m) +
        "\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"" + ptr(k) + "\":x -> \"" + ptr(m) +
        "\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "}\n";
    EXPECT_EQ(read_file(path), expect);
    std::remove(path.c_str());
}

// A graph in which one node is the gradient of another, as the backward
// construction makes them: the gradient node is not drawn itself, and the
// edges into it end at the "g" port of the node it belongs to.
TEST(Graph, DotExportColoursGradients) {
    Ctx ctx;
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_param(ctx, x);
    ggml_tensor *y = ggml_sqr(ctx, x);
    ggml_tensor *x_grad0 = x->grad;
    ggml_tensor *acc = ggml_add(ctx, x_grad0, y->grad);
    x->grad = acc;

    ggml_cgraph gf = {};
    ggml_tensor *z = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_build_forward_expand(&gf, z); // gf lists no node of gb

    ggml_cgraph gb = ggml_build_forward(y);
    ggml_build_forward_expand(&gb, acc);
    ASSERT_EQ(nodes_of(gb), V({x, y, acc}));
    ASSERT_EQ(leafs_of(gb), V({x_grad0, y->grad}));

    const std::string rec = " [ style = filled; fillcolor = ";
    const std::string body =
        "  \"" + ptr(x) + "\"" + rec + "yellow; shape = record; label=\"0 [3, 1] | <x>none | <g>x+y\"; ]\n"
        "  \"" + ptr(y) + "\"" + rec + "%s; shape = record; label=\"1 [3, 1] | <x>x^2 | <g>none\"; ]\n"
        "  \"" + ptr(x_grad0) + "\"" + rec + "pink; shape = record; label=\"<x>CONST 0 [3, 1]\"; ]\n"
        "  \"" + ptr(y->grad) + "\"" + rec + "pink; shape = record; label=\"<x>CONST 1 [3, 1]\"; ]\n"
        "  \"" + ptr(x) + "\":x -> \"" + ptr(y) +
        "\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"" + ptr(x_grad0) + "\":x -> \"" + ptr(x) +
        "\":g [ arrowhead = empty; style = dashed; label = \"x\"; ]\n"
        "  \"" + ptr(y) + "\":g -> \"" + ptr(x) +
        "\":g [ arrowhead = empty; style = dashed; label = \"y\"; ]\n";

    const char *colours[2] = {"green", "lightblue"};
    for (int with_gf = 0; with_gf < 2; with_gf++) {
        const std::string path = temp_path("backward.dot");
        testing::internal::CaptureStdout();
        ggml_graph_dump_dot(&gb, with_gf ? &gf : nullptr, path.c_str());
        testing::internal::GetCapturedStdout();

        std::string expect_body = body;
        expect_body.replace(expect_body.find("%s"), 2, colours[with_gf]);
        EXPECT_EQ(read_file(path),
                  "digraph G {\n  newrank = true;\n  rankdir = LR;\n" + expect_body + "}\n");
        std::remove(path.c_str());
    }

    // a node of gf is green even when its gradient's graph is another one
    ggml_cgraph gf2 = ggml_build_forward(y);
    const std::string path = temp_path("backward2.dot");
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(&gb, &gf2, path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(read_file(path).find("fillcolor = green; shape = record; label=\"1 [3, 1]"),
              std::string::npos);
    std::remove(path.c_str());
}

TEST(Graph, DotExportToUnopenablePathReportsAndReturns) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_cgraph g = ggml_build_forward(ggml_neg(ctx, a));

    const std::string path = temp_path("no-such-dir/sub/graph.dot");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_graph_dump_dot(&g, nullptr, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "ggml_graph_dump_dot: failed to open '" + path + "'\n");
    EXPECT_EQ(out, "");
}

} // namespace
