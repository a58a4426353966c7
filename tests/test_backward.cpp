// Backward graphs: the gradient rules evaluated on small functions, a
// finite-difference check of a composite function, the two accumulation
// modes (keep or not) and the refusals.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds small expressions from parameter tensors, has ggml derive their backward graphs, and
// compares the evaluated gradients with closed formulas or central differences. The tests make
// their tensors through vec and mat in the fixture's context and build the forward graph first,
// then the backward graph from it. eval_gradients clears the gradients, seeds the output with 1
// and runs the backward graph; after that the results are read from the parameters' grad. The
// refusals are death tests, which look for the failed assertion's condition in the output of the
// aborted process.
std::string assert_re(const std::string &cond) {
    std::string re = "GGML_ASSERT: .*: ";
    for (char c : cond) {
        // The condition must match literally, so characters with a meaning in a regular expression
        // get a backslash: "a[0]" becomes "a\[0\]", while "gf->n_nodes > 0" passes unchanged.
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re;
}

// Owns one context per test. Tensors, their gradients and the operations built on them all live in
// it and are freed together in TearDown, so tests free no tensor themselves and no tensor pointer
// may outlive the test.
struct Backward : ::testing::Test {
    ggml_context *ctx = nullptr;

    void SetUp() override {
        // The pool is 8 MiB; with a null buffer ggml allocates the memory itself.
        ggml_init_params p = {8 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor *vec(const std::vector<float> &v, bool param = false) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)v.size());
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        // Marking happens at creation because ggml gives an operation a gradient only if an
        // operand already has one when the operation is built. A tensor marked after its use would
        // leave that expression without a backward path.
        if (param) {
            ggml_set_param(ctx, t);
        }
        return t;
    }

    // ne0 is the row length, so mat(3, 2, {1, 2, 3, 4, 5, 6}) has the rows 1 2 3 and 4 5 6. v must
    // hold exactly ne0 * ne1 values, since the copy takes its length from v and not from the
    // tensor.
    ggml_tensor *mat(int ne0, int ne1, const std::vector<float> &v, bool param = false) {
        ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        if (param) {
            ggml_set_param(ctx, t);
        }
        return t;
    }
};

// Returns a copy, so the numbers stay as they were when a later computation overwrites the tensor.
// It reads the data as consecutive floats, which holds for the F32 tensors used here.
std::vector<float> values(const ggml_tensor *t) {
    const float *d = (const float *)t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

// Evaluates the gradient graph of f the way the optimisers do.
void eval_gradients(ggml_context *ctx, ggml_cgraph *gf, ggml_cgraph *gb, ggml_tensor *f) {
    // The reset comes before the seed, since it zeroes the gradients of the graph's nodes, the
    // output's included. Without it a second evaluation would add to the sums of the first.
    ggml_graph_reset(gf);
    // df/df = 1 is the value that the chain rule carries back to the parameters. f->grad is looked
    // up here, after the backward build, because a build with keep set replaces it.
    ggml_set_f32(f->grad, 1.0f);
    ggml_graph_compute(ctx, gb);
}

// Builds the forward and backward graphs of f (keep false) and evaluates them.
void gradients_of(ggml_context *ctx, ggml_tensor *f) {
    // Both graphs are released on return, but the tensors belong to ctx, so the caller can still
    // read the gradients.
    auto gf = std::make_unique<ggml_cgraph>(ggml_build_forward(f));
    auto gb = std::make_unique<ggml_cgraph>(ggml_build_backward(ctx, gf.get(), false));
    eval_gradients(ctx, gf.get(), gb.get(), f);
}

// The tolerance is absolute near zero and relative for large values: 1e-5 for a wanted 0, 1.1e-4
// for a wanted 10. The size check ends only this helper, before an index could run past the
// shorter vector.
void expect_near(const std::vector<float> &got, const std::vector<float> &want,
                 const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << what << " element " << i;
    }
}

// One rule per row: f(x, y) and the expected gradients with respect to the
// parameters x and y.
TEST_F(Backward, GradientRules) {
    using Build = std::function<ggml_tensor *(ggml_context *, ggml_tensor *, ggml_tensor *)>;
    using Grad = std::function<float(float, float)>;
    // f builds the expression in ggml; dx and dy give the expected derivative for one element
    // pair. That is enough because the outputs are sums over elements, so element i of a gradient
    // depends only on x[i] and y[i].
    struct Rule {
        const char *name;
        Build f;
        Grad dx, dy;
    };
    const Rule rules[] = {
        {"sum(x*x) via sqr",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *) { return ggml_sum(c, ggml_sqr(c, x)); },
         [](float x, float) { return 2 * x; }, [](float, float) { return 0.0f; }},
        {"sum(x*y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_mul(c, x, y));
         },
         [](float, float y) { return y; }, [](float x, float) { return x; }},
        {"sum(x+x)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *) {
             return ggml_sum(c, ggml_add(c, x, x));
         },
         [](float, float) { return 2.0f; }, [](float, float) { return 0.0f; }},
        {"sum(x-y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_sub(c, x, y));
         },
         [](float, float) { return 1.0f; }, [](float, float) { return -1.0f; }},
        {"sum(x/y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_div(c, x, y));
         },
         [](float, float y) { return 1 / y; }, [](float x, float y) { return -x / (y * y); }},
        {"sum(sqrt(y))",
         [](ggml_context *c, ggml_tensor *, ggml_tensor *y) {
             return ggml_sum(c, ggml_sqrt(c, y));
         },
         [](float, float) { return 0.0f; }, [](float, float y) { return 0.5f / std::sqrt(y); }},
        {"sum(abs(x))",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *) { return ggml_sum(c, ggml_abs(c, x)); },
         [](float x, float) { return x > 0 ? 1.0f : -1.0f; }, [](float, float) { return 0.0f; }},
        {"sum(-x)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *) { return ggml_sum(c, ggml_neg(c, x)); },
         [](float, float) { return -1.0f; }, [](float, float) { return 0.0f; }},
        {"sum(relu(x)*y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_mul(c, ggml_relu(c, x), y));
         },
         [](float x, float y) { return x > 0 ? y : 0.0f; },
         [](float x, float) { return x > 0 ? x : 0.0f; }},
        {"sum(sgn(x)*y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             // The factor y keeps the output dependent on a parameter with a nonzero gradient,
             // while x must receive exactly 0 through the flat function.
             return ggml_sum(c, ggml_mul(c, ggml_sgn(c, x), y));
         },
         [](float, float) { return 0.0f; }, [](float x, float) { return x > 0 ? 1.0f : -1.0f; }},
        {"sum(step(x)*y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_mul(c, ggml_step(c, x), y));
         },
         [](float, float) { return 0.0f; }, [](float x, float) { return x > 0 ? 1.0f : 0.0f; }},
        {"sum(dup(x)*y)",
         [](ggml_context *c, ggml_tensor *x, ggml_tensor *y) {
             return ggml_sum(c, ggml_mul(c, ggml_dup(c, x), y));
         },
         [](float, float y) { return y; }, [](float x, float) { return x; }},
    };

    // xs has both signs and no zero, so abs, relu, sgn and step are tried on both branches but
    // never at their kink; ys is positive, as the square root and the quotient need. For relu(x)*y
    // the expected dx is {0.5, 0, 2, 1.25} and dy is {1.5, 0, 0.25, 3}.
    const std::vector<float> xs = {1.5f, -2.0f, 0.25f, 3.0f};
    const std::vector<float> ys = {0.5f, 4.0f, 2.0f, 1.25f};
    for (const Rule &r : rules) {
        // New parameters for each rule, so that no gradient node built for an earlier rule is
        // attached to them.
        ggml_tensor *x = vec(xs, true);
        ggml_tensor *y = vec(ys, true);
        ggml_tensor *f = r.f(ctx, x, y);
        auto gf = std::make_unique<ggml_cgraph>(ggml_build_forward(f));
        auto gb = std::make_unique<ggml_cgraph>(ggml_build_backward(ctx, gf.get(), false));
        eval_gradients(ctx, gf.get(), gb.get(), f);

        std::vector<float> dx(4), dy(4);
        for (int i = 0; i < 4; ++i) {
            dx[i] = r.dx(xs[i], ys[i]);
            dy[i] = r.dy(xs[i], ys[i]);
        }
        // a parameter the output does not depend on keeps its own gradient,
        // which nothing writes
        bool x_used = false, y_used = false;
        // A parameter that the output reaches is listed among the forward nodes, so a pointer
        // search tells whether the rule uses it.
        for (int i = 0; i < gf->n_nodes; ++i) {
            x_used |= gf->nodes[i] == x;
            y_used |= gf->nodes[i] == y;
        }
        if (x_used) {
            expect_near(values(x->grad), dx, std::string(r.name) + " dx");
        }
        if (y_used) {
            expect_near(values(y->grad), dy, std::string(r.name) + " dy");
        } else {
            // An operation here would mean that the build had attached an accumulation to a
            // parameter outside the graph.
            EXPECT_EQ(y->grad->op, GGML_OP_NONE) << r.name;
        }
    }
}

// A repeated scalar and a matrix product: the rules that change shapes.
TEST_F(Backward, RepeatAndMatrixProduct) {
    // f = sum(repeat(s, x) * x): ds = sum(x), dx = s
    {
        // The one element of s is spread over four places, so its gradient is the sum over them: 1
        // + 2 + 3 + 4 = 10.
        ggml_tensor *s = vec({3.0f}, true);
        ggml_tensor *x = vec({1, 2, 3, 4}, true);
        gradients_of(ctx, ggml_sum(ctx, ggml_mul(ctx, ggml_repeat(ctx, s, x), x)));
        expect_near(values(s->grad), {10.0f}, "ds");
        expect_near(values(x->grad), {3, 3, 3, 3}, "dx");
    }
    // f = sum(A x) with A (3 columns, 2 rows) fixed and x (3, 2):
    // df/dx[j][k] = sum over i of A[i][k]
    {
        ggml_tensor *a = mat(3, 2, {1, 2, 3, 4, 5, 6});
        ggml_tensor *x = mat(3, 2, {0.5f, -1, 2, 1, 1, 1}, true);
        gradients_of(ctx, ggml_sum(ctx, ggml_mul_mat(ctx, a, x)));
        // The column sums of A are 1 + 4 = 5, 2 + 5 = 7 and 3 + 6 = 9, and they repeat for both
        // rows of x.
        expect_near(values(x->grad), {5, 7, 9, 5, 7, 9}, "dx");
    }
}

// Central differences of a composite function of two parameter tensors.
TEST_F(Backward, MatchesFiniteDifferences) {
    // The values keep the function smooth around the test point: y stays positive, and x - y is at
    // most -0.9, so a step of 0.05 cannot cross the kink of the absolute value. The product of a
    // (3, 4) and x (3, 2) has the shape (4, 2) of b.
    ggml_tensor *a = mat(3, 4, {0.5f, -1, 2, 1, 0.25f, -0.5f, 1.5f, 2, -1, 0, 1, 0.75f});
    ggml_tensor *b = mat(4, 2, {1, -2, 0.5f, 3, 0, 1, -1, 2});
    ggml_tensor *x = mat(3, 2, {0.3f, -0.7f, 1.1f, 0.9f, 0.2f, -0.4f}, true);
    ggml_tensor *y = mat(3, 2, {1.3f, 0.7f, 2.1f, 1.9f, 1.6f, 0.5f}, true);

    // sum((A x - b)^2) + sum(x * x / y) + sum(sqrt(y)) + sum(|x - y|)
    ggml_tensor *r = ggml_sub(ctx, ggml_mul_mat(ctx, a, x), b);
    ggml_tensor *f = ggml_add(ctx,
                              ggml_add(ctx, ggml_sum(ctx, ggml_sqr(ctx, r)),
                                       ggml_sum(ctx, ggml_div(ctx, ggml_mul(ctx, x, x), y))),
                              ggml_add(ctx, ggml_sum(ctx, ggml_sqrt(ctx, y)),
                                       ggml_sum(ctx, ggml_abs(ctx, ggml_sub(ctx, x, y)))));

    auto gf = std::make_unique<ggml_cgraph>(ggml_build_forward(f));
    auto gb = std::make_unique<ggml_cgraph>(ggml_build_backward(ctx, gf.get(), false));
    eval_gradients(ctx, gf.get(), gb.get(), f);
    // Copied now, as the gradients of the unshifted point, before the loop changes the inputs.
    const std::vector<float> dx = values(x->grad), dy = values(y->grad);

    auto fval = [&]() {
        // Only the forward graph runs again; it picks up the changed element because the loop
        // writes straight into the parameter's data.
        ggml_graph_compute(ctx, gf.get());
        return (double)ggml_get_f32_1d(f, 0);
    };
    // The step is large because f is computed in single precision, and its rounding error is
    // divided by 2h = 0.1. For the quadratic terms the central difference has no step error: ((v +
    // h)^2 - (v - h)^2) / 2h = 2v.
    const float h = 5e-2f;
    for (ggml_tensor *p : {x, y}) {
        const std::vector<float> &grad = p == x ? dx : dy;
        float *d = (float *)p->data;
        for (int i = 0; i < ggml_nelements(p); ++i) {
            const float keep = d[i];
            d[i] = keep + h;
            const double fp = fval();
            d[i] = keep - h;
            const double fm = fval();
            // Put back before the next element, so that each difference moves a single input.
            d[i] = keep;
            EXPECT_NEAR(grad[i], (fp - fm) / (2 * h), 1e-2 * (1 + std::fabs(grad[i])))
                << (p == x ? "x" : "y") << " " << i;
        }
    }
}

// keep false accumulates into the gradients the forward construction made;
// keep true detaches them first, so they are never written.
TEST_F(Backward, KeepDetachesForwardGradients) {
    for (bool keep : {false, true}) {
        ggml_tensor *x = vec({1, -2, 3}, true);
        ggml_tensor *sq = ggml_sqr(ctx, x);
        ggml_tensor *f = ggml_sum(ctx, sq);
        // Saved before the backward build, which may replace the grad pointers in the tensors.
        ggml_tensor *const x_grad0 = x->grad;
        ggml_tensor *const sq_grad0 = sq->grad;
        ggml_tensor *const f_grad0 = f->grad;

        auto gf = std::make_unique<ggml_cgraph>(ggml_build_forward(f));
        // The parameter counts as a node: x, sq and f take the indices 0, 1 and 2 used below.
        ASSERT_EQ(gf->n_nodes, 3);
        auto gb = std::make_unique<ggml_cgraph>(ggml_build_backward(ctx, gf.get(), keep));

        // the result lists the forward nodes first, then the gradient nodes,
        // ending with the parameter's gradient
        ASSERT_GT(gb->n_nodes, gf->n_nodes);
        for (int i = 0; i < gf->n_nodes; ++i) {
            EXPECT_EQ(gb->nodes[i], gf->nodes[i]);
        }
        EXPECT_EQ(gb->nodes[gb->n_nodes - 1], x->grad);

        // the result's list keeps the gradients from before the build
        EXPECT_EQ(gb->grads[0], x_grad0);
        EXPECT_EQ(gb->grads[1], sq_grad0);
        EXPECT_EQ(gb->grads[2], f_grad0);

        if (keep) {
            // fresh gradients, listed in the forward graph
            EXPECT_NE(gf->grads[0], x_grad0);
            EXPECT_NE(gf->grads[2], f_grad0);
            EXPECT_EQ(f->grad, gf->grads[2]);
            // the accumulation is in place on the fresh gradient
            EXPECT_EQ(x->grad->data, gf->grads[0]->data);
            // A marker value: if the evaluation wrote to the old gradients the 77 would be gone,
            // and if it accumulated onto them the first result would be 79 instead of 2.
            ggml_set_f32(x_grad0, 77.0f);
            ggml_set_f32(sq_grad0, 77.0f);
        } else {
            EXPECT_EQ(gf->grads[0], x_grad0);
            // The parameter's new gradient is an operation on top of the old one, which the
            // forward graph still lists; that is how the reset reaches the start value of the sum.
            EXPECT_EQ(x->grad->src0, x_grad0);
        }

        eval_gradients(ctx, gf.get(), gb.get(), f);
        expect_near(values(x->grad), {2, -4, 6}, keep ? "keep" : "no keep");
        if (keep) {
            EXPECT_EQ(values(x_grad0), std::vector<float>(3, 77.0f));
            EXPECT_EQ(values(sq_grad0), std::vector<float>(3, 77.0f));
        }
    }
}

// Each death statement runs in a child process, so the abort leaves this process and its context
// intact for the next check.
TEST_F(Backward, RefusesWhatItCannotDifferentiate) {
    // Neither a parameter nor the result of an operation, so the forward graph files it as a leaf
    // and has no nodes.
    ggml_tensor *leaf = vec({1, 2});
    EXPECT_DEATH(
        {
            ggml_cgraph gf = ggml_build_forward(leaf);
            ggml_build_backward(ctx, &gf, false);
        },
        assert_re("gf->n_nodes > 0"));

    ggml_tensor *x = vec({1, 2}, true);
    EXPECT_DEATH(gradients_of(ctx, ggml_sum(ctx, ggml_gelu(ctx, x))), assert_re("false"));

    // the first operand of a matrix product has no gradient rule
    ggml_tensor *w = mat(2, 2, {1, 0, 0, 1}, true);
    // b is no parameter, so the only gradient asked for is that of w, the first operand.
    ggml_tensor *b = mat(2, 1, {1, 1});
    EXPECT_DEATH(gradients_of(ctx, ggml_sum(ctx, ggml_mul_mat(ctx, w, b))), assert_re("false"));
}

} // namespace
