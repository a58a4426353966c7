// Contexts and their arenas: the global slot table under a spin barrier, the
// half tables built by the first ggml_init, tensor creation by bumping the
// arena end, scratch buffers, diagnostic listings and the timers.
#include "ggml-impl.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>

// Keeps a fixed table of contexts and creates tensors inside each context's memory arena. The
// first ggml_init fills four tables indexed by the 16 bits of a half, so it has to run before any
// table lookup. ggml_init and ggml_free claim and release slots under a barrier; tensor creation
// takes no lock, so threads must not create tensors in one context at the same time. Each tensor
// appends a header and a record at the arena end, followed by its payload unless that lives in
// scratch or caller storage.
float table_f32_f16[1 << 16];
ggml_fp16_t table_gelu_f16[1 << 16];
ggml_fp16_t table_silu_f16[1 << 16];
ggml_fp16_t table_exp_f16[1 << 16];

namespace {

// ggml_init hands out pointers into this array, so a slot must keep its address while its context
// is live.
struct ggml_state {
    struct ggml_context_slot contexts[GGML_MAX_CONTEXTS];
};

ggml_state g_state;
// Count of threads inside the critical section or trying to enter it; 0 means free.
std::atomic<int> g_state_barrier{0};
// Read and written only inside the critical section.
bool is_first_call = true;

// fetch_add returns the count before the increment, so only the thread that saw 0 enters. It is
// not reentrant: a holder calling it again would keep seeing its own count and spin for ever.
void critical_section_start() {
    int processing = g_state_barrier.fetch_add(1);
    while (processing > 0) {
        // another thread is inside: step back, let it finish, try again
        g_state_barrier.fetch_sub(1);
        std::this_thread::yield();
        processing = g_state_barrier.fetch_add(1);
    }
}

// Must run once for each critical_section_start, on every path out; otherwise the count never
// returns to 0 and later ggml_init and ggml_free calls hang.
void critical_section_end() { g_state_barrier.fetch_sub(1); }

// GELU with the tanh approximation, evaluated in double precision.
double gelu_ref(float x) {
    const double GELU_COEF_A = 0.044715;
    const double SQRT_2_OVER_PI = 0.79788456;
    const double xd = x;
    // For x = 1 the tanh argument is 1.044715 * 0.79788456 = 0.8336, its tanh 0.6824, and the
    // result 0.5 * 1.6824 = 0.8412.
    return (xd * 0.5) * (tanh(((xd * GELU_COEF_A) * xd + 1.0) * (xd * SQRT_2_OVER_PI)) + 1.0);
}

// For a strongly negative x such as -1000 the exponential overflows to infinity and the quotient
// becomes -0, not NaN.
double silu_ref(float x) { return (double)x / (exp((double)(-x)) + 1.0); }

void build_tables() {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const ggml_fp16_t h = (ggml_fp16_t)i;
        // Converts by bit arithmetic because the lookup would read table_f32_f16, which this loop
        // is still filling.
        const float x = ggml_compute_fp16_to_fp32(h);
        table_f32_f16[i] = x;
        table_gelu_f16[i] = GGML_FP32_TO_FP16((float)gelu_ref(x));
        table_silu_f16[i] = GGML_FP32_TO_FP16((float)silu_ref(x));
        // Each entry is worked out in double and then rounded to a half. Index 0x3C00 stands for
        // 1.0, so its entry is e rounded to 2.71875, stored as 0x4170.
        table_exp_f16[i] = GGML_FP32_TO_FP16((float)exp((double)x));
    }
}

// Multiplication saturating at SIZE_MAX, so that absurd extents can only ever
// produce a request that does not fit.
size_t mul_sat(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        return SIZE_MAX;
    }
    return r;
}

// SIZE_MAX plus anything stays SIZE_MAX, so a size that has overflowed survives the later
// additions.
size_t add_sat(size_t a, size_t b) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return SIZE_MAX;
    }
    return r;
}

// Valid from the start and set to the same value by ggml_time_init, so counter_scaled never
// divides by zero.
int64_t timer_freq = 1000000000; // ticks per second of the monotonic counter

int64_t monotonic_counter() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// counter * scale / timer_freq without overflowing the product.
int64_t counter_scaled(int64_t counter, int64_t scale) {
    // Whole seconds and the remainder are scaled apart, which keeps the products small. A counter
    // of 1500000000 with scale 1000 gives 1 * 1000 + 500000000 * 1000 / 1000000000 = 1500 ms.
    return (counter / timer_freq) * scale + ((counter % timer_freq) * scale) / timer_freq;
}

} // namespace

// A block of a measuring context's records, its bytes right after the
// header; the context's first block is the one being filled.
struct ggml_measure_block {
    struct ggml_measure_block *next;
    size_t size; // bytes after the header
    size_t used;
};

namespace {

constexpr size_t measure_header = (sizeof(ggml_measure_block) + GGML_MEM_ALIGN - 1) & ~(size_t)(GGML_MEM_ALIGN - 1);
constexpr size_t measure_block_bytes = (size_t)1 << 20;

// bytes (a multiple of GGML_MEM_ALIGN) of a measuring context's record
// memory, or nullptr when the system has none.
char *measure_place(struct ggml_context *ctx, size_t bytes) {
    ggml_measure_block *b = ctx->measure_blocks;
    if (b == nullptr || b->size - b->used < bytes) {
        const size_t size = bytes > measure_block_bytes ? bytes : measure_block_bytes;
        b = (ggml_measure_block *)malloc(measure_header + size);
        if (b == nullptr) {
            return nullptr;
        }
        b->next = ctx->measure_blocks;
        b->size = size;
        b->used = 0;
        ctx->measure_blocks = b;
    }
    char *p = (char *)b + measure_header + b->used;
    b->used += bytes;
    return p;
}

void measure_release(struct ggml_context *ctx) {
    for (ggml_measure_block *b = ctx->measure_blocks; b != nullptr;) {
        ggml_measure_block *next = b->next;
        free(b);
        b = next;
    }
    ctx->measure_blocks = nullptr;
}

// The size of a fresh tensor's data in the arena: rounded up to
// GGML_MEM_ALIGN; negative extents are outside the data model and saturate to
// a request that cannot be met. A nonzero row stride replaces the packed bytes
// of a row.
size_t data_bytes(enum ggml_type type, int n_dims, const int *ne, size_t row_stride = 0) {
    const int blocks = ne[0] / GGML_BLCK_SIZE[type];
    size_t size = blocks < 0         ? SIZE_MAX
                  : row_stride != 0 ? row_stride
                                    : mul_sat(GGML_TYPE_SIZE[type], (size_t)blocks);
    for (int i = 1; i < n_dims; i++) {
        size = ne[i] < 0 ? SIZE_MAX : mul_sat(size, (size_t)ne[i]);
    }
    size = add_sat(size, GGML_MEM_ALIGN - 1);
    if (size != SIZE_MAX) {
        size &= ~(size_t)(GGML_MEM_ALIGN - 1);
    }
    return size;
}

} // namespace

// ---------------------------------------------------------------- timers

void ggml_time_init(void) {
    struct timespec res;
    // the counter is kept in nanoseconds whatever the clock's resolution
    clock_getres(CLOCK_MONOTONIC, &res);
    timer_freq = 1000000000;
}

int64_t ggml_time_ms(void) { return counter_scaled(monotonic_counter(), 1000); }

int64_t ggml_time_us(void) { return counter_scaled(monotonic_counter(), 1000000); }

// clock() measures processor time used by the process, not elapsed time, so these values cannot be
// mixed with those of ggml_time_us.
int64_t ggml_cycles(void) { return (int64_t)clock(); }

// POSIX fixes CLOCKS_PER_SEC at 1000000, which makes this 1000.
int64_t ggml_cycles_per_ms(void) { return (int64_t)CLOCKS_PER_SEC / 1000; }

// ---------------------------------------------------------------- listings

void ggml_print_object(const struct ggml_object *obj) {
    printf(" - ggml_object: offset = %zu, size = %zu, next = %p\n", obj->offset, obj->size,
           (const void *)obj->next);
}

// New objects are linked at the tail, so the listing runs in creation order, which is also arena
// order.
void ggml_print_objects(const struct ggml_context *ctx) {
    struct ggml_object *obj = ctx->objects_begin;

    printf("%s: objects in context %p:\n", __func__, (const void *)ctx);

    while (obj != nullptr) {
        ggml_print_object(obj);
        obj = obj->next;
    }

    printf("%s: --- end ---\n", __func__);
}

// ---------------------------------------------------------------- contexts

namespace {

// Arenas of at least this many bytes (a model's weights and key/value memory,
// a pass over many positions) are laid on 2 MiB pages where the system offers
// them: the products and the attention stream such arenas, and a 4 KiB page
// per 4 KiB read costs a translation and stops the prefetchers at its edge.
constexpr size_t huge_page = (size_t)2 << 20;
constexpr size_t huge_arena_min = (size_t)32 << 20;

// An arena the context owns; nullptr when there is no memory for it.
void *arena_alloc(size_t size) {
    if (size < huge_arena_min) {
        return malloc(size > 0 ? size : 1);
    }
    const size_t rounded = (size + huge_page - 1) & ~(huge_page - 1);
    void *p = rounded >= size ? aligned_alloc(huge_page, rounded) : nullptr;
    if (p == nullptr) {
        return malloc(size);
    }
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE); // a hint: refused, the pages stay small
#endif
    return p;
}

} // namespace

struct ggml_context *ggml_init(struct ggml_init_params params) {
    critical_section_start();

    if (is_first_call) {
        build_tables();
        for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
            g_state.contexts[i].used = false;
            g_state.contexts[i].context = ggml_context{};
        }
        is_first_call = false;
    }

    struct ggml_context *ctx = nullptr;
    int slot = -1;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (!g_state.contexts[i].used) {
            slot = i;
            break;
        }
    }

    if (slot >= 0) {
        void *buffer = params.no_alloc ? nullptr : params.mem_buffer;
        bool owned = false;
        if (buffer == nullptr && !params.no_alloc) {
            // a failed allocation yields no context rather than one on no memory
            buffer = arena_alloc(params.mem_size);
            owned = true;
        }
        if (buffer != nullptr || params.no_alloc) {
            g_state.contexts[slot].used = true;
            ctx = &g_state.contexts[slot].context;
            *ctx = ggml_context{};
            ctx->mem_size = params.mem_size;
            ctx->mem_buffer = buffer;
            ctx->mem_buffer_owned = owned;
            ctx->n_objects = 0;
            ctx->objects_begin = nullptr;
            ctx->objects_end = nullptr;
            ctx->scratch = ggml_scratch{0, 0, nullptr};
            ctx->scratch_save = ggml_scratch{0, 0, nullptr};
            ctx->no_alloc = params.no_alloc;
            ctx->measure_blocks = nullptr;
        }
    }

    critical_section_end();

    return ctx;
}

void ggml_free(struct ggml_context *ctx) {
    critical_section_start();

    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (&g_state.contexts[i].context == ctx) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            measure_release(ctx);
            break;
        }
    }

    critical_section_end();
}

size_t ggml_tensor_overhead(void) { return sizeof(struct ggml_object) + sizeof(struct ggml_tensor); }

bool ggml_get_no_alloc(const struct ggml_context *ctx) { return ctx->no_alloc; }

// The last object ends where the arena's used part ends, so this counts headers, records and arena
// payloads but no scratch bytes. An empty context gives 0.
size_t ggml_used_mem(const struct ggml_context *ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offset + ctx->objects_end->size;
}

// Returns the offset reached in the scratch buffer being replaced, or 0 if there was none. Passing
// a scratch with null data sends later payloads back to the arena.
size_t ggml_set_scratch(struct ggml_context *ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data != nullptr ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

namespace {

// The primitive: a view (no data of its own, data the storage it shows, none
// when measuring a view of a tensor without any) or a fresh tensor, whose data
// a measuring context places only when it is kept (operator parameters).
//
// A row stride (a matrix's, when nonzero) places its rows that many bytes
// apart instead of packed.
struct ggml_tensor *new_tensor(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                               const int *ne, void *data, bool view, bool keep = false,
                               size_t row_stride = 0) {
    static const char *const name = "ggml_new_tensor_impl";
    struct ggml_object *obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == nullptr ? 0 : obj_cur->offset;
    const size_t cur_size = obj_cur == nullptr ? 0 : obj_cur->size;
    const size_t cur_end = cur_offs + cur_size;

    const size_t header = sizeof(struct ggml_object);
    const size_t record = sizeof(struct ggml_tensor);

    size_t size_needed = record;
    void *scratch_data = nullptr;

    if (!view) {
        const size_t size_data = data_bytes(type, n_dims, ne, row_stride);

        if (ctx->scratch.data != nullptr) {
            if (add_sat(ctx->scratch.offs, size_data) > ctx->scratch.size) {
                printf("%s: not enough space in the scratch memory\n", name);
                return nullptr;
            }

            if (cur_end + header + record > ctx->mem_size) {
                printf("%s: not enough space in the context's memory pool (needed %zu, "
                       "available %zu)\n",
                       name, cur_end + header + record, ctx->mem_size);
                return nullptr;
            }

            scratch_data = (char *)ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += size_data;
        } else {
            size_needed = add_sat(size_data, record);
        }
    }

    // the data behind the record; a measuring context places that of the
    // tensors it keeps only, and counts the rest
    const size_t behind = size_needed - record;
    const bool placed = !ctx->no_alloc || keep;

    // a saturated request never fits, not even an arena of SIZE_MAX bytes
    const size_t end_needed = add_sat(add_sat(cur_end, header), size_needed);
    char *place = nullptr;
    if (end_needed <= ctx->mem_size && end_needed != SIZE_MAX) {
        place = !ctx->no_alloc ? (char *)ctx->mem_buffer + cur_end
                               : measure_place(ctx, header + record + (placed ? behind : 0));
    } else {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               name, end_needed, ctx->mem_size);
    }
    if (place == nullptr) {
        if (scratch_data != nullptr) {
            // the request failed: leave the scratch buffer as it was
            ctx->scratch.offs = (size_t)((char *)scratch_data - (char *)ctx->scratch.data);
        }
        return nullptr;
    }

    struct ggml_object *const obj_new = (struct ggml_object *)place;
    std::memset(obj_new, 0, sizeof(*obj_new));
    obj_new->offset = cur_end + header;
    obj_new->size = size_needed;
    obj_new->next = nullptr;

    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    struct ggml_tensor *const result = (struct ggml_tensor *)(place + header);
    std::memset(result, 0, sizeof(*result));

    result->type = type;
    result->n_dims = n_dims;
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }

    result->nb[0] = GGML_TYPE_SIZE[type];
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / GGML_BLCK_SIZE[type]);
    if (row_stride != 0) {
        result->nb[1] = row_stride;
    }
    for (int i = 2; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];
    }

    if (view) {
        result->data = data;
    } else if (scratch_data != nullptr) {
        result->data = scratch_data;
    } else if (placed) {
        result->data = (void *)(result + 1);
    }

    ctx->n_objects++;

    // The next tensor's header and record go right after this payload. The
    // arena was last written by the previous call, whose products streamed
    // the weights through the caches since: ask for those lines now, while
    // the caller works out the next tensor.
    if (!ctx->no_alloc && end_needed + header + record <= ctx->mem_size) {
        const char *next = (char *)ctx->mem_buffer + end_needed;
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + 64, 1);
        __builtin_prefetch(next + 128, 1);
        __builtin_prefetch(next + header + record - 1, 1);
    }

    return result;
}

} // namespace

struct ggml_tensor *ggml_new_tensor_impl(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                         const int *ne, void *data) {
    return new_tensor(ctx, type, n_dims, ne, data, data != nullptr);
}

struct ggml_tensor *ggml_new_params_impl(struct ggml_context *ctx, enum ggml_type type, int ne0) {
    return new_tensor(ctx, type, 1, &ne0, nullptr, false, true);
}

struct ggml_tensor *ggml_new_view_impl(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                       const int *ne, const struct ggml_tensor *src,
                                       size_t offset) {
    char *data = src->data == nullptr ? nullptr : (char *)src->data + offset;
    return new_tensor(ctx, type, n_dims, ne, data, true);
}

struct ggml_tensor *ggml_new_tensor(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                    const int *ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

struct ggml_tensor *ggml_new_tensor_1d(struct ggml_context *ctx, enum ggml_type type, int ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor *ggml_new_tensor_2d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1) {
    const int ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor *ggml_new_tensor_2d_aligned(struct ggml_context *ctx, enum ggml_type type,
                                               int ne0, int ne1) {
    const int ne[2] = {ne0, ne1};
    const int blocks = ne0 / GGML_BLCK_SIZE[type];
    if (blocks < 0) {
        return ggml_new_tensor(ctx, type, 2, ne); // refused there
    }
    const size_t row = (size_t)blocks * GGML_TYPE_SIZE[type];
    const size_t stride = (row + GGML_MEM_ALIGN - 1) & ~(size_t)(GGML_MEM_ALIGN - 1);
    if (stride == row || row == 0) {
        return ggml_new_tensor(ctx, type, 2, ne);
    }
    return new_tensor(ctx, type, 2, ne, nullptr, false, false, stride);
}

struct ggml_tensor *ggml_new_tensor_3d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1, int ne2) {
    const int ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor *ggml_new_tensor_4d(struct ggml_context *ctx, enum ggml_type type, int ne0,
                                       int ne1, int ne2, int ne3) {
    const int ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape only: the new tensor has its own storage, and the source's values are not
// copied into it.
struct ggml_tensor *ggml_dup_tensor(struct ggml_context *ctx, const struct ggml_tensor *src) {
    return ggml_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
}

struct ggml_tensor *ggml_view_tensor(struct ggml_context *ctx, const struct ggml_tensor *src) {
    return ggml_new_view_impl(ctx, src->type, src->n_dims, src->ne, src, 0);
}
