// The operator table, and the operator texts of ggml.h taken from it.
#include "op_table.h"
#include "ops/ops.h"

#include <cstddef>

namespace {

// ------------------------------------------------------------ kernels

// A kernel called with the node's first operand, or its first two.
using unary_kernel = void (*)(const struct ggml_compute_params *, const struct ggml_tensor *,
                              struct ggml_tensor *);
using binary_kernel = void (*)(const struct ggml_compute_params *, const struct ggml_tensor *,
                               const struct ggml_tensor *, struct ggml_tensor *);

// The kernel is a template parameter, not a run-time argument, so each instantiation is a separate
// function with the common (params, node) signature, whose address can stand in the constexpr
// table.
template <unary_kernel kernel>
void unary(const struct ggml_compute_params *params, struct ggml_tensor *node) {
    // The node doubles as dst: it names the operands and also receives the result.
    kernel(params, node->src0, node);
}

// Same scheme for two operands. src1 is forwarded as it stands, so a kernel bound here must itself
// cope with whatever the node holds there.
template <binary_kernel kernel>
void binary(const struct ggml_compute_params *params, struct ggml_tensor *node) {
    kernel(params, node->src0, node->src1, node);
}

// Queries, keys, values and the mask flag (opt[1]'s first element, 0 or 1).
void flash_attn(const struct ggml_compute_params *params, struct ggml_tensor *node) {
    const int32_t t = ggml_get_i32_1d(node->opt[1], 0);
    // Rejects any other value before it is narrowed to bool, where a 2 would silently become true.
    GGML_ASSERT(t == 0 || t == 1);
    const bool masked = t != 0;
    ggml_compute_forward_flash_attn(params, node->src0, node->src1, node->opt[0], masked, node);
}

// Operand order by position: a is src0, b0 is src1, b1 is opt[0], c0 is opt[1] and c1 is opt[2].
// All but dst have the same pointer type, so the compiler would not notice a swap.
void flash_ff(const struct ggml_compute_params *params, struct ggml_tensor *node) {
    ggml_compute_forward_flash_ff(params, node->src0, node->src1, node->opt[0], node->opt[1],
                                  node->opt[2], node);
}

// ------------------------------------------------------------ work buffers

int up32(int n) { return (n + 31) & ~31; }

// Rounds up to a multiple of 4 by adding 3 and clearing the low two bits: 5 gives 8, while 8 and 0
// stay as they are. The mask works only because 4 is a power of two.
int up4(int n) { return (n + 3) & ~3; }

// The product of src0 and src1: ggml_mul_mat_work_size. Strides are compared
// as the kernel compares them, in signed 32 bits.
bool mul_mat_transposed(const struct ggml_tensor *node) {
    // A packed f32 matrix with rows of 4 has nb[0] = 4 and nb[1] = 16, so it is not transposed;
    // with the two strides swapped, 16 and 4, it is. Equal strides count as not transposed.
    return (int)node->src0->nb[1] < (int)node->src0->nb[0];
}

size_t mul_mat_work(const struct ggml_tensor *node, int n) {
    const bool transposed = mul_mat_transposed(node);
    // Only the normal orientation insists on f32 activations, because its INIT step converts them
    // from f32 into the weight's row format. Transposed weights pass without a check of src1's
    // type.
    if (!transposed && node->src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    return ggml_mul_mat_work_size(node->src0->type, transposed, ggml_nelements(node->src1),
                                  ggml_nelements(node), n);
}

// The kernel area, then the zero-padded signal area.
size_t conv_1d_work(const struct ggml_tensor *node, int n) {
    (void)n;
    // The size below multiplies three dimensions of src0 and two of src1; the asserts make sure
    // that no larger dimension is left out of the count.
    GGML_ASSERT(node->src0->ne[3] == 1);
    GGML_ASSERT(node->src1->ne[2] == 1);
    GGML_ASSERT(node->src1->ne[3] == 1);

    const struct ggml_tensor *src0 = node->src0;
    const struct ggml_tensor *src1 = node->src1;

    const int nk = src0->ne[0];
    // Channel counts are rounded up to 32, and the signal gets nk / 2 zeros at each end. A 3 x 80
    // x 384 kernel with a 3000 x 80 signal needs 3 * 96 * 384 = 110592 plus (2 + 3000) * 96 =
    // 288192, together 398784 elements. The arithmetic is done in int and widened only in the
    // returns, so the count has to fit in 31 bits.
    const int elements = nk * up32(src0->ne[1]) * src0->ne[2] +
                         (2 * (nk / 2) + src1->ne[0]) * up32(src1->ne[1]);

    // The kernel's type sets the element size of both areas, so with f16 weights the f32 signal is
    // counted at two bytes per element too: 797568 bytes for the example above, against 1595136
    // with f32 weights.
    if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
        return sizeof(ggml_fp16_t) * (size_t)elements;
    }
    if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
        return sizeof(float) * (size_t)elements;
    }
    // Every other pair of types ends here, an f16 signal for instance.
    GGML_ASSERT(false);
}

// Per task: the scores of one query over every key and their f16 copy.
size_t flash_attn_work(const struct ggml_tensor *node, int n) {
    const struct ggml_tensor *k = node->src1;
    if (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) {
        // The factor 2 covers the scores and their copy, the copy being counted at full float size
        // although it holds f16. For 1498 keys and n = 4: up4 gives 1500, and 2 * 4 * 1500 * 4 =
        // 48000 bytes.
        return 2 * sizeof(float) * (size_t)up4(k->ne[1]) * (size_t)n;
    }
    // Other key types ask for no buffer and do not assert, unlike conv_1d_work.
    return 0;
}

// Per task: the hidden units of one row and their f16 copy.
size_t flash_ff_work(const struct ggml_tensor *node, int n) {
    const struct ggml_tensor *b0 = node->src1;
    if (b0->type == GGML_TYPE_F32 || b0->type == GGML_TYPE_F16) {
        // b0->ne[1] is the number of hidden units, used without rounding up: 2048 units and n = 4
        // take 2 * 4 * 2048 * 4 = 65536 bytes.
        return 2 * sizeof(float) * (size_t)b0->ne[1] * (size_t)n;
    }
    return 0;
}

// Transposed weights: FINALIZE sums the tasks' partial results.
bool mul_mat_finalize_meets(const struct ggml_tensor *node) { return mul_mat_transposed(node); }

// ------------------------------------------------------------ the table

constexpr ggml_task_policy ONE = GGML_TASKS_ONE;
constexpr ggml_task_policy ROWS = GGML_TASKS_ROWS;
// The rows with this policy are exactly those that name a work buffer function; a new row with ALL
// should be checked for one.
constexpr ggml_task_policy ALL = GGML_TASKS_ALL;

} // namespace

// clang-format off
extern constexpr struct ggml_op_row ggml_op_table[GGML_OP_COUNT] = {
//    code                     label            symbol               forward
//        tasks work buffer      FINALIZE meets          half table      src1 shape only
    {GGML_OP_NONE,            "NONE",          "none",              nullptr,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_DUP,             "DUP",           "x",                 unary<ggml_compute_forward_dup>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_ADD,             "ADD",           "x+y",               binary<ggml_compute_forward_add>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SUB,             "SUB",           "x-y",               binary<ggml_compute_forward_sub>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_MUL,             "MUL",           "x*y",               binary<ggml_compute_forward_mul>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_DIV,             "DIV",           "x/y",               binary<ggml_compute_forward_div>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SQR,             "SQR",           "x^2",               unary<ggml_compute_forward_sqr>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SQRT,            "SQRT",          "\xe2\x88\x9ax",     unary<ggml_compute_forward_sqrt>, // √x
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SUM,             "SUM",           "\xce\xa3x",         unary<ggml_compute_forward_sum>, // Σx
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_MEAN,            "MEAN",          "\xce\xa3x/n",       unary<ggml_compute_forward_mean>, // Σx/n
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_REPEAT,          "REPEAT",        "repeat(x)",         unary<ggml_compute_forward_repeat>,
        ROWS, nullptr,          nullptr,                nullptr,        false, true},
    {GGML_OP_ABS,             "ABS",           "abs(x)",            unary<ggml_compute_forward_abs>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SGN,             "SGN",           "sgn(x)",            unary<ggml_compute_forward_sgn>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_NEG,             "NEG",           "-x",                unary<ggml_compute_forward_neg>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_STEP,            "STEP",          "step(x)",           unary<ggml_compute_forward_step>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_RELU,            "RELU",          "relu(x)",           unary<ggml_compute_forward_relu>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_GELU,            "GELU",          "gelu(x)",           unary<ggml_compute_forward_gelu>,
        ROWS, nullptr,          nullptr,                table_gelu_f16, true},
    {GGML_OP_SILU,            "SILU",          "silu(x)",           unary<ggml_compute_forward_silu>,
        ROWS, nullptr,          nullptr,                table_silu_f16, true},
    {GGML_OP_NORM,            "NORM",          "norm(x)",           unary<ggml_compute_forward_norm>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_MUL_MAT,         "MUL_MAT",       "X*Y",               binary<ggml_compute_forward_mul_mat>,
        ALL,  mul_mat_work,     mul_mat_finalize_meets, nullptr,        false},
    {GGML_OP_SCALE,           "SCALE",         "x*v",               binary<ggml_compute_forward_scale>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_CPY,             "CPY",           "x-\\>y",            unary<ggml_compute_forward_dup>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_RESHAPE,         "RESHAPE",       "reshape(x)",        nullptr,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_VIEW,            "VIEW",          "view(x)",           nullptr,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_PERMUTE,         "PERMUTE",       "permute(x)",        nullptr,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_TRANSPOSE,       "TRANSPOSE",     "transpose(x)",      nullptr,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_GET_ROWS,        "GET_ROWS",      "get_rows(x)",       binary<ggml_compute_forward_get_rows>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_DIAG_MASK_INF,   "DIAG_MASK_INF", "diag_mask_inf(x)",  binary<ggml_compute_forward_diag_mask_inf>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_SOFT_MAX,        "SOFT_MAX",      "soft_max(x)",       unary<ggml_compute_forward_soft_max>,
        ROWS, nullptr,          nullptr,                table_exp_f16,  false},
    {GGML_OP_ROPE,            "ROPE",          "rope(x)",           binary<ggml_compute_forward_rope>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_GPTNEOX_ROPE,    "GPTNEOX_ROPE",  "gptneox_rope(x)",   binary<ggml_compute_forward_gptneox_rope>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_ALIBI,           "ALIBI",         "alibi(x)",          binary<ggml_compute_forward_alibi>,
        ONE,  nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_CONV_1D_1S,      "CONV_1D_1S",    "conv_1d_1s(x)",     binary<ggml_compute_forward_conv_1d_1s>,
        ALL,  conv_1d_work,     nullptr,                nullptr,        false},
    {GGML_OP_CONV_1D_2S,      "CONV_1D_2S",    "conv_1d_2s(x)",     binary<ggml_compute_forward_conv_1d_2s>,
        ALL,  conv_1d_work,     nullptr,                nullptr,        false},
    {GGML_OP_FLASH_ATTN,      "FLASH_ATTN",    "flash_attn(x)",     flash_attn,
        ALL,  flash_attn_work,  nullptr,                nullptr,        false},
    {GGML_OP_FLASH_FF,        "FLASH_FF",      "flash_ff(x)",       flash_ff,
        ALL,  flash_ff_work,    nullptr,                nullptr,        false},
    {GGML_OP_RMS_NORM,        "RMS_NORM",      "rms_norm(x)",       binary<ggml_compute_forward_rms_norm>,
        ROWS, nullptr,          nullptr,                nullptr,        false},
    {GGML_OP_ATTENTION,       "ATTENTION",     "attention(x)",      binary<ggml_compute_forward_attention>,
        ALL,  ggml_attention_work_size, ggml_attention_finalize_meets, table_exp_f16, false},
};
// clang-format on

namespace {

// Compares each row's own code with its index. The initialisers are positional, so a row left out
// in the middle moves all later rows down by one, and the first of them already fails the
// comparison.
constexpr bool rows_in_code_order() {
    for (int i = 0; i < GGML_OP_COUNT; i++) {
        if (ggml_op_table[i].op != (enum ggml_op)i) {
            return false;
        }
    }
    return true;
}

// ggml_op_row_of and the text arrays index by operator code without looking at the op field, so a
// misplaced row would run the wrong kernel under the wrong name. This turns that mistake into a
// compile error.
static_assert(rows_in_code_order(), "the operator table's rows are in code order");

// A function cannot return a bare array, so the struct wraps one for texts_of to return by value.
struct op_texts {
    const char *text[GGML_OP_COUNT];
};

// One text field of every row, in code order.
constexpr op_texts texts_of(const char *const ggml_op_row::*field) {
    // The braces set all pointers to null first; before C++20 a constexpr function may not declare
    // an uninitialised variable.
    op_texts t{};
    for (int i = 0; i < GGML_OP_COUNT; i++) {
        // Copies the pointer, not the characters: the text stays the string literal of the table
        // row.
        t.text[i] = ggml_op_table[i].*field;
    }
    return t;
}

// Evaluated at compile time, so the texts are in place before any run-time initialiser could ask
// for them, and an edit to a table row carries over by itself.
constexpr op_texts labels = texts_of(&ggml_op_row::label);
constexpr op_texts symbols = texts_of(&ggml_op_row::symbol);

} // namespace

// A reference to the array inside labels, not a copy. Its type keeps the length GGML_OP_COUNT,
// which a plain pointer would lose.
const char *const (&GGML_OP_LABEL)[GGML_OP_COUNT] = labels.text;
const char *const (&GGML_OP_SYMBOL)[GGML_OP_COUNT] = symbols.text;

// Finds a node's row by using its operator code as the index. The returned reference points into
// the constant table and stays valid for the whole run.
const struct ggml_op_row &ggml_op_row_of(const struct ggml_tensor *node) {
    // Converted to a signed int so that the test for negative values means something whatever type
    // the enum is stored in.
    const int op = (int)node->op;
    // GGML_OP_COUNT itself is out of range too: the last row is at GGML_OP_COUNT - 1.
    if (op < 0 || op >= GGML_OP_COUNT) {
        GGML_ASSERT(false);
    }
    return ggml_op_table[op];
}
