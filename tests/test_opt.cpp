// The optimisers: default settings, Adam's first step and convergence, L-BFGS
// on a least-squares fit, every status code, and the printed graphs and DOT
// files. Every test runs in a fresh temporary directory, so the DOT files of
// runs with the default print flags land there.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string assert_re(const std::string &cond) {
    std::string re = "GGML_ASSERT: .*: ";
    for (char c : cond) {
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re;
}

struct Opt : ::testing::Test {
    ggml_context *ctx = nullptr;
    fs::path old_dir, tmp_dir;

    void SetUp() override {
        old_dir = fs::current_path();
        char tmpl[] = "/tmp/test_opt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_dir = tmpl;
        fs::current_path(tmp_dir);

        ggml_init_params p = {16 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        ggml_free(ctx);
        fs::current_path(old_dir);
        fs::remove_all(tmp_dir);
    }

    ggml_tensor *vec(const std::vector<float> &v, bool param = false) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)v.size());
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        if (param) {
            ggml_set_param(ctx, t);
        }
        return t;
    }

    // sum((x - c)^2)
    ggml_tensor *quadratic(ggml_tensor *x, const std::vector<float> &c) {
        return ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, x, vec(c))));
    }
};

std::vector<float> values(const ggml_tensor *t) {
    const float *d = (const float *)t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

ggml_opt_params quiet(ggml_opt_kind kind) {
    ggml_opt_params p = ggml_opt_default_params(kind);
    p.print_forward = false;
    p.print_backward = false;
    return p;
}

TEST(OptDefaults, Settings) {
    const ggml_opt_params a = ggml_opt_default_params(GGML_OPT_ADAM);
    EXPECT_EQ(a.kind, GGML_OPT_ADAM);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.f_history, 0);
    EXPECT_EQ(a.f_history_tol, 1e-5f);
    EXPECT_EQ(a.max_stall, 100);
    EXPECT_TRUE(a.print_forward);
    EXPECT_TRUE(a.print_backward);
    EXPECT_EQ(a.adam.max_iter, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.f_tol, 1e-5f);
    EXPECT_EQ(a.adam.g_tol, 0.001f);
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.max_iter, 0);
    EXPECT_EQ(a.lbfgs.ls_c2, 0.0f);
    EXPECT_EQ(a.lbfgs.ls_kind, GGML_LINESEARCH_ARMIJO);

    const ggml_opt_params l = ggml_opt_default_params(GGML_OPT_LBFGS);
    EXPECT_EQ(l.kind, GGML_OPT_LBFGS);
    EXPECT_EQ(l.n_threads, 1);
    EXPECT_EQ(l.f_history, 0);
    EXPECT_EQ(l.f_history_tol, 1e-5f);
    EXPECT_EQ(l.max_stall, 0);
    EXPECT_TRUE(l.print_forward);
    EXPECT_TRUE(l.print_backward);
    EXPECT_EQ(l.adam.max_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.max_iter, 100);
    EXPECT_EQ(l.lbfgs.max_ls, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ls_c1, 1e-4f);
    EXPECT_EQ(l.lbfgs.ls_c2, 0.9f);
    EXPECT_EQ(l.lbfgs.step_min, 1e-20f);
    EXPECT_EQ(l.lbfgs.step_max, 1e20f);
    EXPECT_EQ(l.lbfgs.ls_kind, GGML_LINESEARCH_WOLFE);

    // a kind without a method: the shared fields, everything else zero
    const ggml_opt_params o = ggml_opt_default_params((ggml_opt_kind)2);
    EXPECT_EQ((int)o.kind, 2);
    EXPECT_EQ(o.n_threads, 1);
    EXPECT_EQ(o.f_history_tol, 1e-5f);
    EXPECT_TRUE(o.print_forward && o.print_backward);
    EXPECT_EQ(o.max_stall, 0);
    EXPECT_EQ(o.adam.max_iter, 0);
    EXPECT_EQ(o.adam.alpha, 0.0f);
    EXPECT_EQ(o.lbfgs.m, 0);
    EXPECT_EQ(o.lbfgs.step_max, 0.0f);
}

// ---------------------------------------------------------------- Adam

// The bias correction makes the first step alpha times the gradient's sign.
TEST_F(Opt, AdamFirstStepIsAlpha) {
    const std::vector<float> x0 = {2, -1, 0.5f, 3};
    ggml_tensor *x = vec(x0, true);
    ggml_tensor *f = quadratic(x, {0, 0, 1, 1});
    ggml_opt_params p = quiet(GGML_OPT_ADAM);
    p.adam.max_iter = 1;
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_NOT_CONVERGED);
    EXPECT_EQ(f->perf_runs, 2);

    const float sign[] = {1, -1, -1, 1};
    const std::vector<float> x1 = values(x);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(x0[i] - x1[i], 0.001f * sign[i], 3e-7f) << i;
    }
}

TEST_F(Opt, AdamMinimisesQuadratic) {
    const std::vector<float> c = {1, -2, 0.5f};
    ggml_tensor *x = vec({0, 0, 0}, true);
    ggml_tensor *f = quadratic(x, c);
    ggml_opt_params p = quiet(GGML_OPT_ADAM);
    p.adam.alpha = 0.01f;
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_OK);
    const std::vector<float> got = values(x);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], c[i], 0.02f) << i;
    }
    EXPECT_LT(ggml_get_f32_1d(f, 0), 1e-3f);
}

TEST_F(Opt, AdamStoppingRules) {
    // no iterations: one evaluation, nothing moves
    {
        ggml_tensor *x = vec({1, 2}, true);
        ggml_tensor *f = quadratic(x, {0, 0});
        ggml_opt_params p = quiet(GGML_OPT_ADAM);
        p.adam.max_iter = 0;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_NOT_CONVERGED);
        EXPECT_EQ(f->perf_runs, 1);
        EXPECT_EQ(values(x), (std::vector<float>{1, 2}));
    }
    // an objective that turns negative: the relative change divides by fx
    // itself, so the first test stops the run
    {
        ggml_tensor *x = vec({0.0001f}, true);
        ggml_tensor *f = ggml_sum(ctx, x);
        EXPECT_EQ(ggml_opt(ctx, quiet(GGML_OPT_ADAM), f), GGML_OPT_OK);
        EXPECT_EQ(f->perf_runs, 2);
        EXPECT_LT(ggml_get_f32_1d(f, 0), 0.0f);
    }
    // a flat objective never improves: max_stall evaluations later it stops
    {
        ggml_tensor *x = vec({1, 2}, true);
        ggml_tensor *f = ggml_sum(ctx, ggml_mul(ctx, x, vec({0, 0})));
        ggml_opt_params p = quiet(GGML_OPT_ADAM);
        p.adam.f_tol = -1.0f; // never met: 0/0 is NaN
        p.max_stall = 5;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_OK);
        EXPECT_EQ(f->perf_runs, 6);
    }
    // relative progress over the last f_history values
    {
        ggml_tensor *x = vec({3}, true);
        ggml_tensor *f = ggml_sum(ctx, ggml_add(ctx, ggml_sqr(ctx, x), vec({1000})));
        ggml_opt_params p = quiet(GGML_OPT_ADAM);
        p.adam.f_tol = 0.0f;
        p.max_stall = 0;
        p.f_history = 3;
        p.f_history_tol = 1e-3f;
        p.adam.max_iter = 100;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_OK);
        // stops at the first t >= f_history
        EXPECT_EQ(f->perf_runs, 5);
    }
}

// ---------------------------------------------------------------- L-BFGS

// Fits y = w0 + w1 t to six points and compares with the normal equations.
TEST_F(Opt, LbfgsSolvesLeastSquares) {
    const float ts[] = {0, 1, 2, 3, 4, 5};
    const float ys[] = {2.1f, 2.4f, 3.05f, 3.4f, 4.1f, 4.45f};
    double st = 0, stt = 0, sy = 0, sty = 0;
    for (int i = 0; i < 6; ++i) {
        st += ts[i];
        stt += (double)ts[i] * ts[i];
        sy += ys[i];
        sty += (double)ts[i] * ys[i];
    }
    const double w1 = (6 * sty - st * sy) / (6 * stt - st * st);
    const double w0 = (sy - w1 * st) / 6;

    for (ggml_linesearch kind :
         {GGML_LINESEARCH_ARMIJO, GGML_LINESEARCH_WOLFE, GGML_LINESEARCH_STRONG_WOLFE}) {
        ggml_tensor *X = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 6);
        ggml_tensor *Y = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 1);
        for (int i = 0; i < 6; ++i) {
            ((float *)X->data)[2 * i] = 1;
            ((float *)X->data)[2 * i + 1] = ts[i];
            ((float *)Y->data)[i] = ys[i];
        }
        ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 1);
        ggml_set_zero(w);
        ggml_set_param(ctx, w);
        ggml_tensor *f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, ggml_mul_mat(ctx, X, w), Y)));

        ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        p.lbfgs.ls_kind = kind;
        p.n_threads = 3;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_OK) << "kind " << kind;
        EXPECT_NEAR(ggml_get_f32_1d(w, 0), w0, 1e-4) << "kind " << kind;
        EXPECT_NEAR(ggml_get_f32_1d(w, 1), w1, 1e-4) << "kind " << kind;
    }
}

TEST_F(Opt, LbfgsFirstStepAndMinimum) {
    // the first trial point lies at distance 1 along -g
    {
        ggml_tensor *x = vec({2, 0}, true);
        ggml_tensor *f = quadratic(x, {0, 0});
        ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        p.lbfgs.max_iter = 1;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_NOT_CONVERGED);
        EXPECT_EQ(f->perf_runs, 2);
        EXPECT_NEAR(ggml_get_f32_1d(x, 0), 1.0f, 1e-6f);
        EXPECT_EQ(ggml_get_f32_1d(x, 1), 0.0f);
    }
    // already at the minimum: done before the first line search
    {
        ggml_tensor *x = vec({1, -1}, true);
        ggml_tensor *f = quadratic(x, {1, -1});
        EXPECT_EQ(ggml_opt(ctx, quiet(GGML_OPT_LBFGS), f), GGML_OPT_OK);
        EXPECT_EQ(f->perf_runs, 1);
    }
}

// Settings refused before any evaluation.
TEST_F(Opt, LbfgsRefusesInconsistentSettings) {
    struct Case {
        ggml_linesearch kind;
        float c1, c2;
        int m;
        ggml_opt_status expected;
    };
    const Case cases[] = {
        {GGML_LINESEARCH_WOLFE, 1e-4f, 1e-4f, 6, GGML_OPT_BAD_WOLFE},
        {GGML_LINESEARCH_STRONG_WOLFE, 1e-4f, 1.0f, 6, GGML_OPT_BAD_WOLFE},
        {GGML_LINESEARCH_WOLFE, 0.5f, 0.4f, 6, GGML_OPT_BAD_WOLFE},
        // the curvature coefficient does not matter to the Armijo rule
        {GGML_LINESEARCH_ARMIJO, 1e-4f, 1e-4f, 6, GGML_OPT_OK},
        // no room for a correction pair
        {GGML_LINESEARCH_WOLFE, 1e-4f, 0.9f, 0, GGML_OPT_BAD_WOLFE},
        {GGML_LINESEARCH_ARMIJO, 1e-4f, 0.9f, -1, GGML_OPT_BAD_WOLFE},
    };
    for (const Case &c : cases) {
        ggml_tensor *x = vec({1, 2}, true);
        ggml_tensor *f = quadratic(x, {0, 0});
        ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        p.lbfgs.ls_kind = c.kind;
        p.lbfgs.ls_c1 = c.c1;
        p.lbfgs.ls_c2 = c.c2;
        p.lbfgs.m = c.m;
        EXPECT_EQ(ggml_opt(ctx, p, f), c.expected) << "c2 " << c.c2 << " m " << c.m;
        if (c.expected != GGML_OPT_OK) {
            EXPECT_EQ(f->perf_runs, 0);
        }
    }
    // Adam's defaults run as L-BFGS have m = 0
    ggml_tensor *x = vec({1}, true);
    ggml_opt_params p = quiet(GGML_OPT_ADAM);
    p.kind = GGML_OPT_LBFGS;
    EXPECT_EQ(ggml_opt(ctx, p, quadratic(x, {0})), GGML_OPT_BAD_WOLFE);
}

// Each failure of the line search leaves the parameters at the point the
// search started from.
TEST_F(Opt, LbfgsLineSearchFailures) {
    struct Case {
        const char *name;
        float x0;
        bool concave;
        ggml_linesearch kind;
        int max_ls;
        float step_min, step_max;
        ggml_opt_status expected;
        float restored;
    };
    // f = x^2 from 0.1: the first trial (step 5) lands at -0.9 and fails
    const Case cases[] = {
        {"trials", 0.1f, false, GGML_LINESEARCH_WOLFE, 1, 1e-20f, 1e20f,
         GGML_LINESEARCH_TOO_MANY_TRIALS, 0.1f},
        {"too small", 0.1f, false, GGML_LINESEARCH_WOLFE, 20, 10.0f, 1e20f,
         GGML_LINESEARCH_STEP_TOO_SMALL, 0.1f},
        {"too large", 0.1f, false, GGML_LINESEARCH_WOLFE, 20, 1e-20f, 1.0f,
         GGML_LINESEARCH_STEP_TOO_LARGE, 0.1f},
        // the gradient norm overflows, so the first step 1/|g| is 0
        {"bad step", 1e30f, false, GGML_LINESEARCH_WOLFE, 20, 1e-20f, 1e20f,
         GGML_LINESEARCH_BAD_STEP, 1e30f},
        // f = -x^2: the first step (to 2) is accepted, then the negative
        // curvature turns the quasi-Newton direction uphill
        {"not descent", 1.0f, true, GGML_LINESEARCH_ARMIJO, 20, 1e-20f, 1e20f,
         GGML_LINESEARCH_NOT_DESCENT, 2.0f},
    };
    for (const Case &c : cases) {
        ggml_tensor *x = vec({c.x0}, true);
        ggml_tensor *sq = ggml_sqr(ctx, x);
        ggml_tensor *f = ggml_sum(ctx, c.concave ? ggml_neg(ctx, sq) : sq);
        ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        p.lbfgs.ls_kind = c.kind;
        p.lbfgs.max_ls = c.max_ls;
        p.lbfgs.step_min = c.step_min;
        p.lbfgs.step_max = c.step_max;
        EXPECT_EQ(ggml_opt(ctx, p, f), c.expected) << c.name;
        EXPECT_EQ(ggml_get_f32_1d(x, 0), c.restored) << c.name;
    }
}

// ---------------------------------------------------------------- ggml_opt itself

TEST_F(Opt, PrintsGraphsAndWritesDotFiles) {
    ggml_tensor *x = vec({1, 2}, true);
    ggml_tensor *f = quadratic(x, {0, 0});
    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_ADAM);
    p.adam.max_iter = 0;

    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_NOT_CONVERGED);
    const std::string out = testing::internal::GetCapturedStdout();

    size_t graphs = 0;
    for (size_t pos = out.find("=== GRAPH ==="); pos != std::string::npos;
         pos = out.find("=== GRAPH ===", pos + 1)) {
        ++graphs;
    }
    EXPECT_EQ(graphs, 2u);
    for (const char *name : {"opt-forward.dot", "opt-backward.dot"}) {
        const std::string hint = std::string("ggml_graph_dump_dot: dot -Tpng ") + name + " -o " +
                                 name + ".png && open " + name + ".png\n";
        EXPECT_NE(out.find(hint), std::string::npos) << name;
        std::ifstream in(tmp_dir / name);
        std::string first;
        ASSERT_TRUE(std::getline(in, first)) << name;
        EXPECT_EQ(first, "digraph G {");
    }
    // forward graph first, then the backward graph
    EXPECT_LT(out.find("opt-forward.dot"), out.find("opt-backward.dot"));
}

// After a run every gradient reference is back on the tensor it named
// before, holding the last evaluated gradient: a second run on the same
// objective sees the same gradient (not the first run's contributions
// counted again), and a run on a context of its own leaves no reference into
// that freed context.
TEST_F(Opt, RepeatedRunsOnTheSameObjective) {
    ggml_tensor *x = vec({1, -2, 3}, true);
    ggml_tensor *f = ggml_sum(ctx, ggml_sqr(ctx, x));
    ggml_tensor *const grad = x->grad;
    ggml_opt_params once = quiet(GGML_OPT_ADAM);
    once.adam.max_iter = 0;

    for (ggml_context *c : {ctx, ctx, (ggml_context *)nullptr, ctx}) {
        EXPECT_EQ(ggml_opt(c, once, f), GGML_OPT_NOT_CONVERGED);
        EXPECT_EQ(x->grad, grad);
        EXPECT_EQ(values(grad), (std::vector<float>{2, -4, 6}));
    }

    EXPECT_EQ(ggml_opt(ctx, quiet(GGML_OPT_LBFGS), f), GGML_OPT_OK);
    for (float v : values(x)) {
        EXPECT_NEAR(v, 0.0f, 1e-4f);
    }
}

TEST_F(Opt, KindWithoutMethodRunsNothing) {
    ggml_tensor *x = vec({1, 2}, true);
    ggml_tensor *f = quadratic(x, {0, 0});
    ggml_opt_params p = quiet((ggml_opt_kind)2);
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_OK);
    EXPECT_EQ(f->perf_runs, 0);
}

TEST_F(Opt, OwnContextAndNoContext) {
    // without a context it makes and frees its own
    {
        ggml_tensor *x = vec({3, -1}, true);
        ggml_tensor *f = quadratic(x, {1, 1});
        EXPECT_EQ(ggml_opt(nullptr, quiet(GGML_OPT_LBFGS), f), GGML_OPT_OK);
        EXPECT_NEAR(ggml_get_f32_1d(x, 0), 1.0f, 1e-4f);
        EXPECT_NEAR(ggml_get_f32_1d(x, 1), 1.0f, 1e-4f);
    }
    // every context slot taken: no context can be made
    {
        ggml_tensor *x = vec({3}, true);
        ggml_tensor *f = quadratic(x, {1});
        std::vector<ggml_context *> held;
        for (ggml_context *c; (c = ggml_init({16, nullptr})) != nullptr;) {
            held.push_back(c);
        }
        EXPECT_EQ(ggml_opt(nullptr, quiet(GGML_OPT_ADAM), f), GGML_OPT_NO_CONTEXT);
        for (ggml_context *c : held) {
            ggml_free(c);
        }
        EXPECT_EQ(ggml_get_f32_1d(x, 0), 3.0f);
    }
}

// A context that holds the backward graph but not the working vectors is
// refused with GGML_OPT_NO_CONTEXT instead of writing through missing vectors.
TEST_F(Opt, ContextWithoutRoomForWorkingVectors) {
    const int n = 1000;
    auto build = [&](ggml_context *c) {
        ggml_tensor *x = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
        ggml_set_f32(x, 1.0f);
        ggml_set_param(c, x);
        return ggml_sum(c, ggml_sqr(c, x));
    };

    // measure what the forward and backward construction take
    size_t needed;
    {
        ggml_context *probe = ggml_init({4 << 20, nullptr});
        ggml_tensor *f = build(probe);
        ggml_cgraph *gf = new ggml_cgraph(ggml_build_forward(f));
        ggml_cgraph *gb = new ggml_cgraph(ggml_build_backward(probe, gf, false));
        needed = ggml_used_mem(probe);
        delete gb;
        delete gf;
        ggml_free(probe);
    }

    for (ggml_opt_kind kind : {GGML_OPT_ADAM, GGML_OPT_LBFGS}) {
        ggml_context *small = ggml_init({needed + 1024, nullptr});
        ggml_tensor *f = build(small);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_opt(small, quiet(kind), f), GGML_OPT_NO_CONTEXT) << kind;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("not enough space"), std::string::npos);
        ggml_free(small);
    }
}

TEST_F(Opt, RefusesBrokenPreconditions) {
    ggml_tensor *x = vec({1, 2}, true);
    // Adam needs a scalar objective
    EXPECT_DEATH(ggml_opt(ctx, quiet(GGML_OPT_ADAM), ggml_sqr(ctx, x)),
                 assert_re("ggml_is_scalar(f)"));

    // at most GGML_MAX_PARAMS parameters
    ggml_tensor *f = ggml_sum(ctx, x);
    for (int i = 1; i < GGML_MAX_PARAMS + 1; ++i) {
        f = ggml_add(ctx, f, ggml_sum(ctx, vec({1}, true)));
    }
    EXPECT_DEATH(ggml_opt(ctx, quiet(GGML_OPT_LBFGS), f), assert_re("np < GGML_MAX_PARAMS"));
}

} // namespace
