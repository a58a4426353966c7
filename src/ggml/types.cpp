// Element types, size and shape functions, half conversions,
// build capability queries and the assertion report.
#include "ggml-impl.h"
#include "ggml/cpu_features.h"

// Answers questions about a tensor from its type, extents ne and byte strides nb, without reading
// its data. Two tables indexed by ggml_type carry the layout, bytes per block and elements per
// block, and the byte counts and contiguity tests combine them. The CPU queries depend on the
// active kernel level instead, and the assertion report ends the process.
const size_t GGML_TYPE_SIZE[GGML_TYPE_COUNT] = {
    sizeof(float) + 16,               // Q4_0: scale + 16 code bytes per 32 elements
    2 * sizeof(float) + 16,           // Q4_1: minimum + scale + 16 code bytes
    sizeof(int8_t),  sizeof(int16_t), sizeof(int32_t), sizeof(ggml_fp16_t), sizeof(float),
};

// Same order as GGML_TYPE_SIZE; the 1 for unblocked types lets the size formulas run without a
// special case.
const int GGML_BLCK_SIZE[GGML_TYPE_COUNT] = {32, 32, 1, 1, 1, 1, 1};

// A type added without extending both tables would get zero entries, and a zero block size is a
// division by zero below.
static_assert(GGML_TYPE_COUNT == 7, "GGML_TYPE_COUNT != 7");

[[noreturn]] void ggml_assert_fail(const char *file, int line, const char *cond) {
    const char *base = file;
    for (const char *p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    // abort() need not flush streams, so pending output is pushed out first and appears before the
    // message.
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", base, line, cond);
    fflush(stderr);
    abort();
}

float ggml_fp16_to_fp32(ggml_fp16_t x) { return GGML_FP16_TO_FP32(x); }

ggml_fp16_t ggml_fp32_to_fp16(float x) { return GGML_FP32_TO_FP16(x); }

int ggml_nelements(const struct ggml_tensor *tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int ggml_nrows(const struct ggml_tensor *tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Multiplies before dividing, since 20 / 32 would truncate to 0: 64 Q4_0 elements give 64 * 20 /
// 32 = 40 bytes. Strides are ignored, so gaps in a view are not counted.
size_t ggml_nbytes(const struct ggml_tensor *tensor) {
    return ((size_t)ggml_nelements(tensor) * GGML_TYPE_SIZE[tensor->type]) /
           GGML_BLCK_SIZE[tensor->type];
}

int ggml_blck_size(enum ggml_type type) { return GGML_BLCK_SIZE[type]; }

size_t ggml_type_size(enum ggml_type type) { return GGML_TYPE_SIZE[type]; }

// Average bytes per element, hence fractional: 20 / 32 = 0.625 for Q4_0.
float ggml_type_sizef(enum ggml_type type) {
    return ((float)(GGML_TYPE_SIZE[type])) / GGML_BLCK_SIZE[type];
}

// For the 4-bit types this is the size of a whole block, not of one element.
size_t ggml_element_size(const struct ggml_tensor *tensor) { return GGML_TYPE_SIZE[tensor->type]; }

bool ggml_is_scalar(const struct ggml_tensor *tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_vector(const struct ggml_tensor *tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_matrix(const struct ggml_tensor *tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// ne[1] may differ: it is the row count of each operand, while ne[0] is the length of the dot
// products.
bool ggml_can_mul_mat(const struct ggml_tensor *t0, const struct ggml_tensor *t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_is_contiguous(const struct ggml_tensor *tensor) {
    return tensor->nb[0] == GGML_TYPE_SIZE[tensor->type] &&
           tensor->nb[1] == (tensor->nb[0] * tensor->ne[0]) / GGML_BLCK_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

// Like ggml_is_contiguous but with nb[1] left free, so rows may be padded.
bool ggml_is_padded_1d(const struct ggml_tensor *tensor) {
    return tensor->nb[0] == GGML_TYPE_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

bool ggml_are_same_shape(const struct ggml_tensor *t0, const struct ggml_tensor *t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

// True when whole copies of t0 tile t1: 4 goes into 12, but not 12 into 4. The extents of t0 must
// be non-zero.
bool ggml_can_repeat(const struct ggml_tensor *t0, const struct ggml_tensor *t1) {
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

// The queries describe the kernel level in use (cpu_features.h): the plain
// and SSE-class kernels with half conversion through tables, the AVX2 + F16C
// kernels, or the AVX-512 level, which also runs AVX2 + F16C code. Fused
// multiply-add is never used, since it would change the results.
int ggml_cpu_has_avx(void) { return ggml_simd_active() >= GGML_SIMD_AVX2; }
// The >= relies on the levels being ordered, so the AVX-512 level also reports AVX2.
int ggml_cpu_has_avx2(void) { return ggml_simd_active() >= GGML_SIMD_AVX2; }
int ggml_cpu_has_avx512(void) { return ggml_simd_active() >= GGML_SIMD_AVX512; }
int ggml_cpu_has_fma(void) { return 0; }
int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_f16c(void) { return ggml_simd_active() >= GGML_SIMD_AVX2; }
int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }
int ggml_cpu_has_blas(void) { return 0; }
int ggml_cpu_has_sse3(void) { return 1; }
int ggml_cpu_has_vsx(void) { return 0; }
