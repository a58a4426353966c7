// Minimisers of a scalar tensor over the tensors marked as parameters: Adam
// (bias-corrected first and second moment estimates) and L-BFGS (limited
// memory quasi-Newton with a backtracking line search).
//
// Both work on flat f32 vectors holding all parameter elements one parameter
// after the other. Every evaluation runs the backward graph once, which
// computes the objective and its gradient together.
#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// The parameters found in a forward graph, in node order.
struct opt_params_set {
    int np = 0;
    int nx = 0; // total number of elements
    ggml_tensor *ps[GGML_MAX_PARAMS] = {};
};

opt_params_set collect_params(const ggml_cgraph *gf) {
    opt_params_set set;
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor *node = gf->nodes[i];
        if (node->is_param) {
            const int np = set.np;
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            set.ps[set.np++] = node;
            set.nx += node->ne[0] * node->ne[1] * node->ne[2] * node->ne[3];
        }
    }
    return set;
}

void get_params(const opt_params_set &set, float *x) {
    int i = 0;
    for (int p = 0; p < set.np; ++p) {
        const int ne = ggml_nelements(set.ps[p]);
        for (int j = 0; j < ne; ++j) {
            x[i++] = ggml_get_f32_1d(set.ps[p], j);
        }
    }
}

void set_params(const opt_params_set &set, const float *x) {
    int i = 0;
    for (int p = 0; p < set.np; ++p) {
        const int ne = ggml_nelements(set.ps[p]);
        for (int j = 0; j < ne; ++j) {
            ggml_set_f32_1d(set.ps[p], j, x[i++]);
        }
    }
}

void get_grads(const opt_params_set &set, float *g) {
    int i = 0;
    for (int p = 0; p < set.np; ++p) {
        const int ne = ggml_nelements(set.ps[p]);
        for (int j = 0; j < ne; ++j) {
            g[i++] = ggml_get_f32_1d(set.ps[p]->grad, j);
        }
    }
}

// Objective and gradient at the point currently held by the parameters.
float evaluate(ggml_context *ctx, ggml_tensor *f, ggml_cgraph *gf, ggml_cgraph *gb) {
    // an objective without a gradient depends on no parameter
    GGML_ASSERT(f->grad != NULL);
    ggml_graph_reset(gf);
    ggml_set_f32(f->grad, 1.0f);
    ggml_graph_compute(ctx, gb);
    return ggml_get_f32_1d(f, 0);
}

float dot(int n, const float *x, const float *y) {
    float s;
    ggml_vec_dot_f32(n, &s, x, y);
    return s;
}

float norm(int n, const float *x) { return std::sqrt(dot(n, x, x)); }

// A working vector of n floats in the context, or nullptr when the context
// has no room for it (the allocator has reported it).
float *new_vector(ggml_context *ctx, int n) {
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    return t ? (float *)t->data : nullptr;
}

// ---------------------------------------------------------------- Adam

// The stopping rules both optimisers apply after each iteration: no
// relative change against the objective f_history iterations back (pf holds
// the last f_history values, slot iter % f_history), and no improvement on
// the best value for max_stall iterations.
struct opt_stop_rules {
    const ggml_opt_params &params;
    float *pf;
    float fx_best;
    int n_no_improvement = 0;

    opt_stop_rules(const ggml_opt_params &p, float *history, float fx0)
        : params(p), pf(history), fx_best(fx0) {
        if (pf) {
            pf[0] = fx0;
        }
    }

    bool met(int iter, float fx) {
        if (pf) {
            const int slot = iter % params.f_history;
            if (iter >= params.f_history && std::fabs((pf[slot] - fx) / fx) < params.f_history_tol) {
                return true;
            }
            pf[slot] = fx;
        }

        if (params.max_stall > 0) {
            if (fx < fx_best) {
                fx_best = fx;
                n_no_improvement = 0;
            } else {
                ++n_no_improvement;
                if (n_no_improvement >= params.max_stall) {
                    return true;
                }
            }
        }
        return false;
    }
};

ggml_opt_status opt_adam(ggml_context *ctx, const ggml_opt_params &params, ggml_tensor *f,
                         ggml_cgraph *gf, ggml_cgraph *gb) {
    GGML_ASSERT(ggml_is_scalar(f));

    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;

    const opt_params_set set = collect_params(gf);
    const int nx = set.nx;

    float *x = new_vector(ctx, nx);  // parameters
    float *g = new_vector(ctx, nx);  // gradient
    float *g2 = new_vector(ctx, nx); // gradient squared
    float *m = new_vector(ctx, nx);  // first moment
    float *v = new_vector(ctx, nx);  // second moment
    float *mh = new_vector(ctx, nx); // first moment hat
    float *vh = new_vector(ctx, nx); // second moment hat
    float *pf = params.f_history > 0 ? new_vector(ctx, params.f_history) : nullptr;
    if (!x || !g || !g2 || !m || !v || !mh || !vh || (params.f_history > 0 && !pf)) {
        return GGML_OPT_NO_CONTEXT;
    }
    std::fill(m, m + nx, 0.0f);
    std::fill(v, v + nx, 0.0f);

    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps = params.adam.eps;

    get_params(set, x);
    float fx_prev = evaluate(ctx, f, gf, gb);
    opt_stop_rules stop(params, pf, fx_prev);

    for (int t = 0; t < params.adam.max_iter; ++t) {
        get_grads(set, g);

        for (int i = 0; i < nx; ++i) {
            m[i] = m[i] * beta1;
            m[i] = m[i] + g[i] * (1.0f - beta1);
            g2[i] = g[i] * g[i];
            v[i] = v[i] * beta2;
            v[i] = v[i] + g2[i] * (1.0f - beta2);
        }

        // bias corrections; the powers in double precision
        const double tp = (double)(float)(t + 1);
        const float beta1h = alpha / (1.0f - (float)std::pow((double)beta1, tp));
        const float beta2h = 1.0f / (1.0f - (float)std::pow((double)beta2, tp));

        for (int i = 0; i < nx; ++i) {
            mh[i] = m[i] * beta1h;
            vh[i] = v[i] * beta2h;
            vh[i] = std::sqrt(vh[i]);
            vh[i] = vh[i] + eps;
            mh[i] = mh[i] / vh[i];
            x[i] = x[i] - mh[i];
        }

        set_params(set, x);
        const float fx = evaluate(ctx, f, gf, gb);

        // relative change; the divisor is fx itself, not its magnitude
        if (std::fabs(fx - fx_prev) / fx < params.adam.f_tol) {
            return GGML_OPT_OK;
        }

        if (stop.met(t, fx)) {
            return GGML_OPT_OK;
        }

        fx_prev = fx;
    }

    return GGML_OPT_NOT_CONVERGED;
}

// ---------------------------------------------------------------- L-BFGS

struct lbfgs_entry {
    float alpha;
    float ys;
    float *s; // x_{k+1} - x_k
    float *y; // g_{k+1} - g_k
};

// Backtracking line search from xp along d. On entry fx and g belong to xp;
// on success x, g, fx hold the accepted point and step its step length.
// Returns the number of trials, or a negative status on failure.
int linesearch_backtracking(ggml_context *ctx, const ggml_opt_params &params,
                            const opt_params_set &set, float *fx, float *x, float *g,
                            const float *d, float *step, const float *xp, ggml_tensor *f,
                            ggml_cgraph *gf, ggml_cgraph *gb) {
    const int nx = set.nx;
    const float dec = 0.5f;
    const float inc = 2.1f;

    if (*step <= 0.0f) {
        return GGML_LINESEARCH_BAD_STEP;
    }

    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_LINESEARCH_NOT_DESCENT;
    }

    const float finit = *fx;
    const float dgtest = params.lbfgs.ls_c1 * dginit;
    int count = 0;

    while (true) {
        for (int i = 0; i < nx; ++i) {
            x[i] = xp[i] + *step * d[i];
        }
        set_params(set, x);
        *fx = evaluate(ctx, f, gf, gb);
        get_grads(set, g);
        ++count;

        float width;
        if (*fx > finit + *step * dgtest) {
            width = dec;
        } else {
            // sufficient decrease
            if (params.lbfgs.ls_kind == GGML_LINESEARCH_ARMIJO) {
                return count;
            }
            // the Wolfe kinds accept on the curvature condition
            const float dg = dot(nx, g, d);
            if (dg >= params.lbfgs.ls_c2 * dginit) {
                return count;
            }
            width = inc;
        }

        if (*step < params.lbfgs.step_min) {
            return GGML_LINESEARCH_STEP_TOO_SMALL;
        }
        if (*step > params.lbfgs.step_max) {
            return GGML_LINESEARCH_STEP_TOO_LARGE;
        }
        if (count >= params.lbfgs.max_ls) {
            return GGML_LINESEARCH_TOO_MANY_TRIALS;
        }

        *step *= width;
    }
}

ggml_opt_status ggml_opt_lbfgs(ggml_context *ctx, const ggml_opt_params &params, ggml_tensor *f,
                               ggml_cgraph *gf, ggml_cgraph *gb) {
    if (params.lbfgs.ls_kind == GGML_LINESEARCH_WOLFE ||
        params.lbfgs.ls_kind == GGML_LINESEARCH_STRONG_WOLFE) {
        if (params.lbfgs.ls_c2 <= params.lbfgs.ls_c1 || params.lbfgs.ls_c2 >= 1.0f) {
            return GGML_OPT_BAD_WOLFE;
        }
    }
    // the correction history is indexed modulo m: without room for one pair
    // the settings are as unusable as inconsistent line-search coefficients
    if (params.lbfgs.m <= 0) {
        return GGML_OPT_BAD_WOLFE;
    }

    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;

    const int m = params.lbfgs.m;

    const opt_params_set set = collect_params(gf);
    const int nx = set.nx;

    float *x = new_vector(ctx, nx);  // current parameters
    float *xp = new_vector(ctx, nx); // previous parameters
    float *g = new_vector(ctx, nx);  // current gradient
    float *gp = new_vector(ctx, nx); // previous gradient
    float *d = new_vector(ctx, nx);  // search direction
    float *pf = params.f_history > 0 ? new_vector(ctx, params.f_history) : nullptr;
    if (!x || !xp || !g || !gp || !d || (params.f_history > 0 && !pf)) {
        return GGML_OPT_NO_CONTEXT;
    }

    // grown entry by entry, so that a history too large for the context is
    // refused before much is allocated
    std::vector<lbfgs_entry> lm;
    for (int i = 0; i < m; ++i) {
        lbfgs_entry e;
        e.alpha = 0.0f;
        e.ys = 0.0f;
        e.s = new_vector(ctx, nx);
        e.y = new_vector(ctx, nx);
        if (!e.s || !e.y) {
            return GGML_OPT_NO_CONTEXT;
        }
        lm.push_back(e);
    }

    get_params(set, x);
    set_params(set, x);
    float fx = evaluate(ctx, f, gf, gb);
    get_grads(set, g);

    opt_stop_rules stop(params, pf, fx);

    for (int i = 0; i < nx; ++i) {
        d[i] = -g[i];
    }

    float xnorm = std::max(1.0f, norm(nx, x));
    float gnorm = norm(nx, g);
    if (gnorm / xnorm <= params.lbfgs.eps) {
        // already at a minimiser
        return GGML_OPT_OK;
    }

    float step = 1.0f / norm(nx, d);

    int k = 1;
    int end = 0;

    while (true) {
        std::copy(x, x + nx, xp);
        std::copy(g, g + nx, gp);

        const int ls =
            linesearch_backtracking(ctx, params, set, &fx, x, g, d, &step, xp, f, gf, gb);
        if (ls < 0) {
            // back to the point the failed search started from
            set_params(set, xp);
            return (ggml_opt_status)ls;
        }

        xnorm = std::max(1.0f, norm(nx, x));
        gnorm = norm(nx, g);
        if (gnorm / xnorm <= params.lbfgs.eps) {
            return GGML_OPT_OK;
        }

        if (stop.met(k, fx)) {
            return GGML_OPT_OK;
        }

        if (params.lbfgs.max_iter != 0 && params.lbfgs.max_iter <= k) {
            return GGML_OPT_NOT_CONVERGED;
        }

        // the newest correction pair
        lbfgs_entry &e = lm[end];
        for (int i = 0; i < nx; ++i) {
            e.s[i] = x[i] - xp[i];
            e.y[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, e.y, e.s);
        const float yy = dot(nx, e.y, e.y);
        e.ys = ys;

        const int bound = std::min(k, m);
        ++k;
        end = (end + 1) % m;

        // two-loop recursion: d = -H g
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }

        int j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            lm[j].alpha = dot(nx, lm[j].s, d) / lm[j].ys;
            const float a = lm[j].alpha;
            const float *yj = lm[j].y;
            for (int l = 0; l < nx; ++l) {
                d[l] = d[l] - a * yj[l];
            }
        }

        const float scale = ys / yy;
        for (int l = 0; l < nx; ++l) {
            d[l] = d[l] * scale;
        }

        for (int i = 0; i < bound; ++i) {
            const float beta = dot(nx, lm[j].y, d) / lm[j].ys;
            const float c = lm[j].alpha - beta;
            const float *sj = lm[j].s;
            for (int l = 0; l < nx; ++l) {
                d[l] = d[l] + c * sj[l];
            }
            j = (j + 1) % m;
        }

        step = 1.0f;
    }
}

} // namespace

struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_kind kind) {
    // every field starts defined, also for kinds without a method
    struct ggml_opt_params result = {};

    result.kind = kind;
    result.n_threads = 1;
    result.f_history = 0;
    result.f_history_tol = 1e-5f;
    result.print_forward = true;
    result.print_backward = true;

    switch (kind) {
    case GGML_OPT_ADAM:
        result.max_stall = 100;
        result.adam.max_iter = 10000;
        result.adam.alpha = 0.001f;
        result.adam.beta1 = 0.9f;
        result.adam.beta2 = 0.999f;
        result.adam.eps = 1e-8f;
        result.adam.f_tol = 1e-5f;
        result.adam.g_tol = 1e-3f;
        break;
    case GGML_OPT_LBFGS:
        result.max_stall = 0;
        result.lbfgs.m = 6;
        result.lbfgs.max_iter = 100;
        result.lbfgs.max_ls = 20;
        result.lbfgs.eps = 1e-5f;
        result.lbfgs.ls_c1 = 1e-4f;
        result.lbfgs.ls_c2 = 0.9f;
        result.lbfgs.step_min = 1e-20f;
        result.lbfgs.step_max = 1e20f;
        result.lbfgs.ls_kind = GGML_LINESEARCH_WOLFE;
        break;
    }

    return result;
}

enum ggml_opt_status ggml_opt(struct ggml_context *ctx, struct ggml_opt_params params,
                              struct ggml_tensor *f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        struct ggml_init_params ip = {16 * 1024 * 1024, NULL};
        ctx = ggml_init(ip);
        if (ctx == NULL) {
            return GGML_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    // the graph records are large; keep them off the caller's stack
    std::unique_ptr<ggml_cgraph> gf(new ggml_cgraph(ggml_build_forward(f)));
    std::unique_ptr<ggml_cgraph> gb(new ggml_cgraph(*gf));
    *gb = ggml_build_backward(ctx, gb.get(), false);

    enum ggml_opt_status result = GGML_OPT_OK;
    switch (params.kind) {
    case GGML_OPT_ADAM:
        result = opt_adam(ctx, params, f, gf.get(), gb.get());
        break;
    case GGML_OPT_LBFGS:
        result = ggml_opt_lbfgs(ctx, params, f, gf.get(), gb.get());
        break;
    }

    if (params.print_forward) {
        ggml_graph_print(gf.get());
        ggml_graph_dump_dot(gf.get(), NULL, "opt-forward.dot");
    }
    if (params.print_backward) {
        ggml_graph_print(gb.get());
        ggml_graph_dump_dot(gb.get(), gf.get(), "opt-backward.dot");
    }

    // Hand the gradients back: the backward construction pointed every
    // gradient at this run's accumulation nodes. Each node refers again to
    // the gradient tensor it had before the run, a parameter's holding the
    // gradient of the last evaluation. Otherwise a later run on the same
    // graph would accumulate on top of this run's nodes and count every
    // contribution again, and with a context of our own the references
    // would outlive it.
    const bool evaluated = gb->perf_runs > 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor *node = gf->nodes[i];
        ggml_tensor *before = gf->grads[i];
        if (node->grad == before) {
            continue;
        }
        if (evaluated && node->is_param && before && node->grad) {
            std::memcpy(before->data, node->grad->data, ggml_nbytes(before));
        }
        node->grad = before;
    }

    if (free_ctx) {
        ggml_free(ctx);
    }

    return result;
}
