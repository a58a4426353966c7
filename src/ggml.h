// Tensor library: element types, contexts with fixed arenas, lazy operator
// constructors, computation graphs, a threaded executor, automatic
// differentiation and two optimisers.
//
// All tensors live in the arena of a context and are released with it. The
// operator constructors only record work; ggml_graph_compute runs it.
#pragma once

#include <cstddef>
#include <cstdint>

#define GGML_MAX_DIMS 4
#define GGML_MAX_OPT 4
#define GGML_MAX_NODES 4096
// The thread count of a graph whose record asks for 0 or less.
#define GGML_DEFAULT_N_THREADS 8
#define GGML_MAX_PARAMS 16
#define GGML_MAX_CONTEXTS 64
#define GGML_MEM_ALIGN 16

// IEEE 754 binary16 bits.
typedef uint16_t ggml_fp16_t;

// Half <-> float. The first uses the table filled by the first ggml_init.
float ggml_fp16_to_fp32(ggml_fp16_t x);
ggml_fp16_t ggml_fp32_to_fp16(float x);

struct ggml_object;
struct ggml_context;

enum ggml_type {
    GGML_TYPE_Q4_0 = 0,
    GGML_TYPE_Q4_1 = 1,
    GGML_TYPE_I8 = 2,
    GGML_TYPE_I16 = 3,
    GGML_TYPE_I32 = 4,
    GGML_TYPE_F16 = 5,
    GGML_TYPE_F32 = 6,
    GGML_TYPE_COUNT = 7,
};

enum ggml_op {
    GGML_OP_NONE = 0,
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_SUM,
    GGML_OP_MEAN,
    GGML_OP_REPEAT,
    GGML_OP_ABS,
    GGML_OP_SGN,
    GGML_OP_NEG,
    GGML_OP_STEP,
    GGML_OP_RELU,
    GGML_OP_GELU,
    GGML_OP_SILU,
    GGML_OP_NORM,
    GGML_OP_MUL_MAT,
    GGML_OP_SCALE,
    GGML_OP_CPY,
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_SOFT_MAX,
    GGML_OP_ROPE,
    GGML_OP_GPTNEOX_ROPE,
    GGML_OP_ALIBI,
    GGML_OP_CONV_1D_1S,
    GGML_OP_CONV_1D_2S,
    GGML_OP_FLASH_ATTN,
    GGML_OP_FLASH_FF,
    // codes added to the document's set (a graph print lists their totals
    // only when a node uses them)
    GGML_OP_RMS_NORM,
    GGML_OP_ATTENTION,
    GGML_OP_COUNT,
};

// Printable label and graph-export symbol of every operator code.
extern const char *const (&GGML_OP_LABEL)[GGML_OP_COUNT];
extern const char *const (&GGML_OP_SYMBOL)[GGML_OP_COUNT];

// Bytes per block and elements per block of every element type.
extern const size_t GGML_TYPE_SIZE[GGML_TYPE_COUNT];
extern const int GGML_BLCK_SIZE[GGML_TYPE_COUNT];

// One tensor of up to four dimensions; 160 bytes.
struct ggml_tensor {
    enum ggml_type type;
    int n_dims;
    int ne[GGML_MAX_DIMS];    // elements per dimension, row first
    size_t nb[GGML_MAX_DIMS]; // byte stride per dimension

    enum ggml_op op;
    bool is_param;

    struct ggml_tensor *grad;
    struct ggml_tensor *src0;
    struct ggml_tensor *src1;
    struct ggml_tensor *opt[GGML_MAX_OPT];

    int n_tasks;
    int perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void *data;
    char padding[8];
};

static_assert(sizeof(struct ggml_tensor) == 160, "tensor record must be 160 bytes");

// A computation graph: a plain value record with its lists inline.
struct ggml_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t work_size;
    struct ggml_tensor *work;

    struct ggml_tensor *nodes[GGML_MAX_NODES];
    struct ggml_tensor *grads[GGML_MAX_NODES];
    struct ggml_tensor *leafs[GGML_MAX_NODES];

    int perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Scratch buffer: tensor data placed outside the arena.
struct ggml_scratch {
    size_t offs;
    size_t size;
    void *data;
};

struct ggml_init_params {
    size_t mem_size;  // arena bytes
    void *mem_buffer; // caller-owned arena, or nullptr to allocate one
    // A measuring context: it lays its tensors out as an arena of mem_size
    // bytes would (ggml_used_mem, the object list and a full arena's failure
    // are those of the same tensors made in such an arena) but gives them no
    // data (nor the views of them), except the operators' parameters and the
    // scalars of ggml_new_i32 and ggml_new_f32. The records live in memory
    // the library allocates as they come; mem_buffer is not used. Graphs
    // built in it can be planned and "computed": ggml_graph_compute makes
    // their work buffer, which counts like any tensor, and runs nothing.
    bool no_alloc = false;
};

// ---------------------------------------------------------------- timers

void ggml_time_init(void);
int64_t ggml_time_ms(void);
int64_t ggml_time_us(void);
int64_t ggml_cycles(void);
int64_t ggml_cycles_per_ms(void);

// ---------------------------------------------------------------- sizes

void ggml_print_object(const struct ggml_object *obj);
void ggml_print_objects(const struct ggml_context *ctx);

int ggml_nelements(const struct ggml_tensor *tensor);
int ggml_nrows(const struct ggml_tensor *tensor);
size_t ggml_nbytes(const struct ggml_tensor *tensor);

int ggml_blck_size(enum ggml_type type);
size_t ggml_type_size(enum ggml_type type);
float ggml_type_sizef(enum ggml_type type);
size_t ggml_element_size(const struct ggml_tensor *tensor);

// ---------------------------------------------------------------- contexts

struct ggml_context *ggml_init(struct ggml_init_params params);
void ggml_free(struct ggml_context *ctx);
size_t ggml_used_mem(const struct ggml_context *ctx);
// The arena bytes a tensor takes besides its data: its object header and
// record. Its data is rounded up to GGML_MEM_ALIGN bytes.
size_t ggml_tensor_overhead(void);
// True for a measuring context (ggml_init_params.no_alloc).
bool ggml_get_no_alloc(const struct ggml_context *ctx);
size_t ggml_set_scratch(struct ggml_context *ctx, struct ggml_scratch scratch);

struct ggml_tensor *ggml_new_tensor(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                    const int *ne);
struct ggml_tensor *ggml_new_tensor_1d(struct ggml_context *ctx, enum ggml_type type, int ne0);
struct ggml_tensor *ggml_new_tensor_2d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1);
// A matrix whose every row starts on a GGML_MEM_ALIGN boundary: a row of
// bytes that are not a multiple of it is followed by padding (nb[1] is the
// padded stride, and the matrix is not contiguous). ggml_nbytes counts the
// elements' bytes without the padding. Weight rows read by the products'
// 16-byte loads stream faster so aligned.
struct ggml_tensor *ggml_new_tensor_2d_aligned(struct ggml_context *ctx, enum ggml_type type,
                                               int ne0, int ne1);
struct ggml_tensor *ggml_new_tensor_3d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1, int ne2);
struct ggml_tensor *ggml_new_tensor_4d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1, int ne2, int ne3);

struct ggml_tensor *ggml_new_i32(struct ggml_context *ctx, int32_t value);
struct ggml_tensor *ggml_new_f32(struct ggml_context *ctx, float value);

struct ggml_tensor *ggml_dup_tensor(struct ggml_context *ctx, const struct ggml_tensor *src);
struct ggml_tensor *ggml_view_tensor(struct ggml_context *ctx, const struct ggml_tensor *src);

// ---------------------------------------------------------------- values

struct ggml_tensor *ggml_set_zero(struct ggml_tensor *tensor);
struct ggml_tensor *ggml_set_i32(struct ggml_tensor *tensor, int32_t value);
struct ggml_tensor *ggml_set_f32(struct ggml_tensor *tensor, float value);

int32_t ggml_get_i32_1d(const struct ggml_tensor *tensor, int i);
void ggml_set_i32_1d(const struct ggml_tensor *tensor, int i, int32_t value);
float ggml_get_f32_1d(const struct ggml_tensor *tensor, int i);
void ggml_set_f32_1d(const struct ggml_tensor *tensor, int i, float value);

void *ggml_get_data(const struct ggml_tensor *tensor);
float *ggml_get_data_f32(const struct ggml_tensor *tensor);

// ---------------------------------------------------------------- operators

struct ggml_tensor *ggml_dup(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_dup_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_dup_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_add(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b);
struct ggml_tensor *ggml_add_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b);
struct ggml_tensor *ggml_add_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace);

struct ggml_tensor *ggml_sub(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b);
struct ggml_tensor *ggml_sub_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b);
struct ggml_tensor *ggml_sub_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace);

struct ggml_tensor *ggml_mul(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b);
struct ggml_tensor *ggml_mul_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b);
struct ggml_tensor *ggml_mul_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace);

struct ggml_tensor *ggml_div(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b);
struct ggml_tensor *ggml_div_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b);
struct ggml_tensor *ggml_div_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace);

struct ggml_tensor *ggml_sqr(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sqr_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sqr_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_sqrt(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sqrt_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sqrt_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_sum(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_mean(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_repeat(struct ggml_context *ctx, struct ggml_tensor *a,
                                struct ggml_tensor *b);

struct ggml_tensor *ggml_abs(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_abs_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_abs_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_sgn(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sgn_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_sgn_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_neg(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_neg_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_neg_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_step(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_step_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_step_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_relu(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_relu_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_relu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_gelu(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_gelu_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_gelu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

struct ggml_tensor *ggml_silu(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_silu_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_silu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

// Row normalisation (zero mean, unit variance), no weights.
struct ggml_tensor *ggml_norm(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_norm_inplace(struct ggml_context *ctx, struct ggml_tensor *a);
struct ggml_tensor *ggml_norm_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace);

// Row normalisation by the root mean square, no weights: x / sqrt(mean(x^2) + eps)
// (the squares summed in double in row order, eps widened from f32).
struct ggml_tensor *ggml_rms_norm(struct ggml_context *ctx, struct ggml_tensor *a, float eps);
struct ggml_tensor *ggml_rms_norm_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                          float eps);
struct ggml_tensor *ggml_rms_norm_impl(struct ggml_context *ctx, struct ggml_tensor *a, float eps,
                                       bool inplace);

// Matrix product: result(i, j) = dot(row i of a, row j of b); shape (a.ne1, b.ne1, a.ne2, b.ne3).
struct ggml_tensor *ggml_mul_mat(struct ggml_context *ctx, struct ggml_tensor *a,
                                 struct ggml_tensor *b);

// The product of a's G matrices with b's G * R (three dimensions each), a's
// matrix g serving b's matrices g R to g R + R - 1 without being copied (one
// key or value head for a group of query heads); shape (a.ne1, b.ne1, b.ne2).
// Every matrix of the result has the bits of ggml_mul_mat of its pair.
struct ggml_tensor *ggml_mul_mat_grouped(struct ggml_context *ctx, struct ggml_tensor *a,
                                         struct ggml_tensor *b);

// Bytes of work buffer a matrix product needs on n_tasks tasks, before the
// executor's cache line per further task: weights of type type0 (transposed:
// a view whose row stride is below its element stride), f32 activations of
// n_src1 elements, a result of n_dst elements. A transposed product keeps
// one f32 partial result per task, any other brings the activations into
// the weights' format. Weight types the product does not take stop the
// process.
size_t ggml_mul_mat_work_size(enum ggml_type type0, bool transposed, int64_t n_src1,
                              int64_t n_dst, int n_tasks);

// a * b with b a scalar tensor; the result is a view of a.
struct ggml_tensor *ggml_scale(struct ggml_context *ctx, struct ggml_tensor *a,
                               struct ggml_tensor *b);
struct ggml_tensor *ggml_scale_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                       struct ggml_tensor *b);
struct ggml_tensor *ggml_scale_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b, bool inplace);

// Copy a into b (converting the element type); the result is a view of b.
struct ggml_tensor *ggml_cpy(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b);
struct ggml_tensor *ggml_cpy_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b);
struct ggml_tensor *ggml_cpy_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace);

struct ggml_tensor *ggml_reshape(struct ggml_context *ctx, struct ggml_tensor *a,
                                 struct ggml_tensor *b);
struct ggml_tensor *ggml_reshape_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                    int ne1);
struct ggml_tensor *ggml_reshape_3d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                    int ne1, int ne2);

struct ggml_tensor *ggml_view_1d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                 size_t offset);
struct ggml_tensor *ggml_view_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, int ne1,
                                 size_t nb1, size_t offset);

struct ggml_tensor *ggml_permute(struct ggml_context *ctx, struct ggml_tensor *a, int axis0,
                                 int axis1, int axis2, int axis3);
struct ggml_tensor *ggml_transpose(struct ggml_context *ctx, struct ggml_tensor *a);

struct ggml_tensor *ggml_get_rows(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b);
struct ggml_tensor *ggml_diag_mask_inf(struct ggml_context *ctx, struct ggml_tensor *a, int n_past);
struct ggml_tensor *ggml_soft_max(struct ggml_context *ctx, struct ggml_tensor *a);

struct ggml_tensor *ggml_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                              int n_rot, int mode);
struct ggml_tensor *ggml_gptneox_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                                      int n_rot, int mode);
// The same rotations with the frequencies' base given (ggml_rope and
// ggml_gptneox_rope take 10000): frequency f turns by base^(-2f / n_rot).
struct ggml_tensor *ggml_rope_base(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                                   int n_rot, int mode, float base);
struct ggml_tensor *ggml_gptneox_rope_base(struct ggml_context *ctx, struct ggml_tensor *a,
                                           int n_past, int n_rot, int mode, float base);
struct ggml_tensor *ggml_alibi(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                               int n_head);

struct ggml_tensor *ggml_conv_1d_1s(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b);
struct ggml_tensor *ggml_conv_1d_2s(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b);

// One sequence of ggml_attention: its queries are columns first ... first +
// n_tokens - 1 of the queries, its keys and values the rows of k and v, views
// [D, n_head_kv, n_past + n_tokens] (F32 or F16, each row of D contiguous).
struct ggml_attention_seq {
    int first;
    int n_tokens;
    int n_past;
    struct ggml_tensor *k;
    struct ggml_tensor *v;
};

// Causal self-attention of every sequence of a pass in one node. q is
// [n_embd, n_tokens] (F32, columns of n_head rows of D contiguous floats).
// For each sequence and query head h, with the key head g = h / (n_head /
// n_head_kv): the scores of the head's queries against every key row of g,
// times scale, plus the ALiBi bias when alibi is set, the causal mask, the
// soft-max, and the product with g's value rows, written to the sequence's
// columns of the result [n_embd, n_tokens], head h at rows h D ... h D + D - 1.
// For F32 rows every number is the one of the node chain ggml_mul_mat_grouped,
// ggml_scale, ggml_alibi, ggml_diag_mask_inf, ggml_soft_max,
// ggml_mul_mat_grouped computed on the same number of threads; F16 keys are
// dotted with the queries rounded to halves, F16 values widened. The nodes
// that write the keys and values must come before this one in the graph.
struct ggml_tensor *ggml_attention(struct ggml_context *ctx, struct ggml_tensor *q,
                                   const struct ggml_attention_seq *seqs, int n_seqs,
                                   float scale, bool alibi);

struct ggml_tensor *ggml_flash_attn(struct ggml_context *ctx, struct ggml_tensor *q,
                                    struct ggml_tensor *k, struct ggml_tensor *v, bool masked);
struct ggml_tensor *ggml_flash_ff(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b0, struct ggml_tensor *b1,
                                  struct ggml_tensor *c0, struct ggml_tensor *c1);

// Marks a tensor as a parameter to optimise and gives it a gradient.
void ggml_set_param(struct ggml_context *ctx, struct ggml_tensor *tensor);

// ---------------------------------------------------------------- graphs

void ggml_build_forward_expand(struct ggml_cgraph *cgraph, struct ggml_tensor *tensor);
struct ggml_cgraph ggml_build_forward(struct ggml_tensor *tensor);
struct ggml_cgraph ggml_build_backward(struct ggml_context *ctx, struct ggml_cgraph *gf, bool keep);

void ggml_graph_compute(struct ggml_context *ctx, struct ggml_cgraph *cgraph);
// The bytes of the work buffer ggml_graph_compute makes for the graph on its
// n_threads threads (0 or less meaning GGML_DEFAULT_N_THREADS); 0 when no node
// needs one. Sets the nodes' task counts, as the planning of a run does.
size_t ggml_graph_work_size(struct ggml_cgraph *cgraph);
void ggml_graph_reset(struct ggml_cgraph *cgraph);

// Starts the workers that graphs run with n_threads threads need (0 or less
// means GGML_DEFAULT_N_THREADS, as for a graph) on the calling thread's
// behalf, ahead of the first ggml_graph_compute. False when the platform
// refuses to start one: a caller can then report it, while
// ggml_graph_compute, which never runs a graph on fewer threads than it asks
// for, stops the process. Each thread that computes graphs has workers of its
// own; they sleep between graphs and are joined when that thread ends.
bool ggml_threads_reserve(int n_threads);

// Calls fn(data, i) once for every i from 0 to n - 1 on the calling thread
// and the workers a graph of n_threads threads would use, each call on
// whichever thread takes that index next, and returns when every call has
// returned. fn must not throw. Without workers (one thread, or none can be
// started) the calls run on the caller, in order.
void ggml_parallel_for(int n_threads, int n, void (*fn)(void *data, int i), void *data);

void ggml_graph_print(const struct ggml_cgraph *cgraph);
void ggml_graph_dump_dot(const struct ggml_cgraph *gb, const struct ggml_cgraph *gf,
                         const char *filename);

// ---------------------------------------------------------------- timing hook

enum ggml_profile_kind {
    GGML_PROFILE_COMPUTE = 0, // one whole ggml_graph_compute call
    GGML_PROFILE_WORKERS = 1, // in that call: starting, waking or resizing its workers
    GGML_PROFILE_PLAN = 2,    // in that call: task counts and the work buffer
    GGML_PROFILE_NODE = 3,    // in that call: one node, every phase on every task
    GGML_PROFILE_EXPAND = 4,  // one ggml_build_forward_expand
};

struct ggml_profile_event {
    enum ggml_profile_kind kind;
    const struct ggml_tensor *node; // GGML_PROFILE_NODE: the node; otherwise none
    int64_t ns;                     // wall time
    int64_t wait_ns;                // GGML_PROFILE_NODE: of which the caller waited for workers
};

typedef void (*ggml_profile_fn)(const struct ggml_profile_event *event, void *user_data);

// Installs a function that receives the wall time of every event above, on
// the thread that computes or builds, right after the event; none turns the
// hook off (the default, at no cost). Not to be changed while a graph is
// being built or computed.
void ggml_set_profile(ggml_profile_fn fn, void *user_data);

// ---------------------------------------------------------------- optimisers

// Fixed 32-bit representation: settings may carry other kind values, which
// select no method.
enum ggml_opt_kind : int {
    GGML_OPT_ADAM = 0,
    GGML_OPT_LBFGS = 1,
};

// Acceptance rule of the L-BFGS line search.
enum ggml_linesearch : int {
    GGML_LINESEARCH_ARMIJO = 0,
    GGML_LINESEARCH_WOLFE = 1,
    GGML_LINESEARCH_STRONG_WOLFE = 2,
};

enum ggml_opt_status {
    GGML_OPT_OK = 0,
    GGML_OPT_NOT_CONVERGED = 1,
    GGML_OPT_NO_CONTEXT = 2,
    GGML_OPT_BAD_WOLFE = 3,

    GGML_LINESEARCH_NOT_DESCENT = -128,
    GGML_LINESEARCH_STEP_TOO_SMALL = -127,
    GGML_LINESEARCH_STEP_TOO_LARGE = -126,
    GGML_LINESEARCH_TOO_MANY_TRIALS = -125,
    GGML_LINESEARCH_BAD_STEP = -124,
};

struct ggml_opt_params {
    enum ggml_opt_kind kind;

    int n_threads;

    // relative-progress test over the last f_history objective values (0: off)
    int f_history;
    float f_history_tol;

    // iterations without a new best value before stopping (0: off)
    int max_stall;

    bool print_forward;
    bool print_backward;

    struct {
        int max_iter;
        float alpha;
        float beta1;
        float beta2;
        float eps;
        float f_tol;
        float g_tol;
    } adam;

    struct {
        int m;
        int max_iter;
        int max_ls;
        float eps;
        float ls_c1;
        float ls_c2;
        float step_min;
        float step_max;
        enum ggml_linesearch ls_kind;
    } lbfgs;
};

struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_kind kind);

enum ggml_opt_status ggml_opt(struct ggml_context *ctx, struct ggml_opt_params params,
                              struct ggml_tensor *f);

// ---------------------------------------------------------------- 4-bit rows

// Row quantizers and expanders (k a multiple of 32).
void quantize_row_q4_0(const float *x, void *y, int k);
void quantize_row_q4_1(const float *x, void *y, int k);
void dequantize_row_q4_0(const void *x, float *y, int k);
void dequantize_row_q4_1(const void *x, float *y, int k);

// Whole matrices: n floats (n / k rows of k) into rows of the 4-bit formats
// written back to back, the counts of the 16 codes added to hist (when
// given); qk is the block size, 32. Returns the bytes written.
size_t ggml_quantize_q4_0(const float *src, void *dst, int n, int k, int qk, int64_t *hist);
size_t ggml_quantize_q4_1(const float *src, void *dst, int n, int k, int qk, int64_t *hist);

// ---------------------------------------------------------------- dot products

void ggml_vec_dot_f32(int n, float *s, const float *x, const float *y);
void ggml_vec_dot_f16(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y);

// ---------------------------------------------------------------- build capabilities

int ggml_cpu_has_avx(void);
int ggml_cpu_has_avx2(void);
int ggml_cpu_has_avx512(void);
int ggml_cpu_has_fma(void);
int ggml_cpu_has_neon(void);
int ggml_cpu_has_arm_fma(void);
int ggml_cpu_has_f16c(void);
int ggml_cpu_has_fp16_va(void);
int ggml_cpu_has_wasm_simd(void);
int ggml_cpu_has_blas(void);
int ggml_cpu_has_sse3(void);
int ggml_cpu_has_vsx(void);
