// Reverse-mode differentiation: turns a forward graph into one that also
// accumulates, node by node from the output back to the parameters, the
// gradient of the output with respect to every node that carries a gradient.
//
// Gradient expressions are ordinary operator nodes, so the backward graph runs
// on the same executor as any forward graph.
#include "ggml-impl.h"

namespace {

// x.grad += e, in place on the gradient when keep is set.
inline ggml_tensor *grad_add(ggml_context *ctx, ggml_tensor *grad, ggml_tensor *e, bool keep) {
    return ggml_add_impl(ctx, grad, e, keep);
}

// x.grad -= e, in place on the gradient when keep is set.
inline ggml_tensor *grad_sub(ggml_context *ctx, ggml_tensor *grad, ggml_tensor *e, bool keep) {
    return ggml_sub_impl(ctx, grad, e, keep);
}

// Adds the contribution of node t (gradient g) to the gradients of its
// operands a and b. Operands without a gradient are left alone.
void compute_backward(ggml_context *ctx, ggml_tensor *t, bool keep) {
    ggml_tensor *a = t->src0;
    ggml_tensor *b = t->src1;
    ggml_tensor *g = t->grad;

    switch (t->op) {
    case GGML_OP_NONE:
    case GGML_OP_SGN:
    case GGML_OP_STEP:
        break;
    case GGML_OP_DUP:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, g, keep);
        }
        break;
    case GGML_OP_ADD:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, g, keep);
        }
        if (b->grad) {
            b->grad = grad_add(ctx, b->grad, g, keep);
        }
        break;
    case GGML_OP_SUB:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, g, keep);
        }
        if (b->grad) {
            b->grad = grad_sub(ctx, b->grad, g, keep);
        }
        break;
    case GGML_OP_MUL:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, ggml_mul_impl(ctx, b, g, false), keep);
        }
        if (b->grad) {
            b->grad = grad_add(ctx, b->grad, ggml_mul_impl(ctx, a, g, false), keep);
        }
        break;
    case GGML_OP_DIV:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, ggml_div_impl(ctx, g, b, false), keep);
        }
        if (b->grad) {
            b->grad = grad_sub(ctx, b->grad,
                               ggml_mul_impl(ctx, g, ggml_div_impl(ctx, t, b, false), false), keep);
        }
        break;
    case GGML_OP_SQR:
        if (a->grad) {
            ggml_tensor *two = ggml_repeat(ctx, ggml_new_f32(ctx, 2.0f), a);
            a->grad =
                grad_add(ctx, a->grad,
                         ggml_mul_impl(ctx, ggml_mul_impl(ctx, a, g, false), two, false), keep);
        }
        break;
    case GGML_OP_SQRT:
        if (a->grad) {
            ggml_tensor *half = ggml_repeat(ctx, ggml_new_f32(ctx, 0.5f), t);
            a->grad =
                grad_add(ctx, a->grad,
                         ggml_mul_impl(ctx, ggml_div_impl(ctx, half, t, false), g, false), keep);
        }
        break;
    case GGML_OP_SUM:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, ggml_repeat(ctx, g, a->grad), keep);
        }
        break;
    case GGML_OP_REPEAT:
        // sums every element of g: matches the operand's shape when the
        // repeated operand is a single element
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad, ggml_sum(ctx, g), keep);
        }
        break;
    case GGML_OP_ABS:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad,
                               ggml_mul_impl(ctx, ggml_sgn_impl(ctx, a, false), g, false), keep);
        }
        break;
    case GGML_OP_NEG:
        if (a->grad) {
            a->grad = grad_sub(ctx, a->grad, g, keep);
        }
        break;
    case GGML_OP_RELU:
        if (a->grad) {
            a->grad = grad_add(ctx, a->grad,
                               ggml_mul_impl(ctx, ggml_step_impl(ctx, a, false), g, false), keep);
        }
        break;
    case GGML_OP_MUL_MAT:
        // no gradient rule for the first (weight) operand
        if (a->grad) {
            GGML_ASSERT(false);
        }
        if (b->grad) {
            b->grad = grad_add(ctx, b->grad, ggml_mul_mat(ctx, ggml_transpose(ctx, a), g), keep);
        }
        break;
    default:
        // MEAN, GELU, SILU, NORM, SCALE, CPY, the views and shape changes,
        // GET_ROWS, DIAG_MASK_INF, SOFT_MAX, the position kernels, the
        // convolutions and the fused kernels have no gradient rule
        GGML_ASSERT(false);
    }
}

} // namespace

struct ggml_cgraph ggml_build_backward(struct ggml_context *ctx, struct ggml_cgraph *gf,
                                       bool keep) {
    GGML_ASSERT(gf->n_nodes > 0);

    // the copy is taken before any gradient is detached
    struct ggml_cgraph result = *gf;

    if (keep) {
        // accumulate into fresh gradients, leaving the ones the forward
        // construction created untouched
        for (int i = 0; i < gf->n_nodes; ++i) {
            ggml_tensor *node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        ggml_tensor *node = gf->nodes[i];
        if (node->grad) {
            compute_backward(ctx, node, keep);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        ggml_tensor *node = gf->nodes[i];
        if (node->is_param) {
            ggml_build_forward_expand(&result, node->grad);
        }
    }

    return result;
}
