// Whole-tensor and single-element value accessors, and the one-element
// integer and float tensors. None of them records a graph node.
#include "ggml-impl.h"

#include <climits>

namespace {

// Float to integer, truncating toward zero. Values that do not fit a signed
// 32-bit integer (and NaN) give INT32_MIN, the processor's "integer
// indefinite", instead of undefined behaviour.
int32_t f32_to_i32(float v) {
    // Both bounds are powers of two that a float holds exactly. INT32_MAX is not one: as a float
    // it would round up to 2147483648, and a <= test would let that value into the cast. NaN fails
    // both comparisons and falls through.
    if (v >= -2147483648.0f && v < 2147483648.0f) {
        return (int32_t)v;
    }
    return INT32_MIN;
}

// One-element tensor created with the scratch buffer suspended, so that the
// value lands in the arena whatever scratch buffer is installed.
struct ggml_tensor *new_scalar(struct ggml_context *ctx, enum ggml_type type) {
    // The saved copy sits in a single slot of the context, so a second save before the restore
    // below would overwrite the caller's buffer.
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
    ctx->scratch.offs = 0;
    ctx->scratch.size = 0;

    struct ggml_tensor *result = ggml_new_params_impl(ctx, type, 1);

    // Restored before the assertion, so the context has its scratch buffer back, offset included,
    // even when creation returned NULL.
    ctx->scratch = ctx->scratch_save;

    // the arena is full: the creation primitive has reported it
    GGML_ASSERT(result != NULL);
    return result;
}

} // namespace

struct ggml_tensor *ggml_new_i32(struct ggml_context *ctx, int32_t value) {
    struct ggml_tensor *result = new_scalar(ctx, GGML_TYPE_I32);
    ggml_set_i32(result, value);
    return result;
}

struct ggml_tensor *ggml_new_f32(struct ggml_context *ctx, float value) {
    struct ggml_tensor *result = new_scalar(ctx, GGML_TYPE_F32);
    ggml_set_f32(result, value);
    return result;
}

// Clears ggml_nbytes bytes in one run from data without looking at the type, so it also takes
// types that the typed setters reject. All-zero bits read as 0 in the integer types and as +0.0 in
// F16 and F32.
struct ggml_tensor *ggml_set_zero(struct ggml_tensor *tensor) {
    std::memset(tensor->data, 0, ggml_nbytes(tensor));
    return tensor;
}

// Fills every row (at data + r*nb[1]) with ne[0] packed copies of one value.
template <typename T> static void fill_rows(struct ggml_tensor *tensor, T value) {
    // Rows of the higher dimensions are reached through nb[1] too, so they must follow one another
    // at that stride. With ne = {3, 2, 2} and nb[1] = 16, four rows start at bytes 0, 16, 32 and
    // 48; for floats, the last 4 bytes of each stride stay untouched.
    const int n = ggml_nrows(tensor);
    const int nc = tensor->ne[0];
    char *const data = (char *)tensor->data;
    for (int r = 0; r < n; r++) {
        // Strides are in bytes, so the offset is added to a char pointer before the cast to T.
        T *row = (T *)(data + (size_t)r * tensor->nb[1]);
        for (int i = 0; i < nc; i++) {
            row[i] = value;
        }
    }
}

// Narrow integer types keep only the low bits: 300 stored as I8 becomes 44. F32 holds integers
// exactly up to 16777216 in magnitude; 16777217 is rounded to 16777216. Returns the same tensor so
// that calls can be chained.
struct ggml_tensor *ggml_set_i32(struct ggml_tensor *tensor, int32_t value) {
    switch (tensor->type) {
    case GGML_TYPE_I8:
        fill_rows<int8_t>(tensor, (int8_t)value);
        break;
    case GGML_TYPE_I16:
        fill_rows<int16_t>(tensor, (int16_t)value);
        break;
    case GGML_TYPE_I32:
        fill_rows<int32_t>(tensor, value);
        break;
    case GGML_TYPE_F16:
        fill_rows<ggml_fp16_t>(tensor, GGML_FP32_TO_FP16((float)value));
        break;
    case GGML_TYPE_F32:
        fill_rows<float>(tensor, (float)value);
        break;
    default:
        GGML_ASSERT(false);
    }
    return tensor;
}

// Integer types go through f32_to_i32 first and are narrowed afterwards: 300.7 becomes 300, then
// 44 in I8. NaN or 1e10 gives INT32_MIN, whose low bits are zero, so I8 and I16 receive 0.
struct ggml_tensor *ggml_set_f32(struct ggml_tensor *tensor, float value) {
    switch (tensor->type) {
    case GGML_TYPE_I8:
        fill_rows<int8_t>(tensor, (int8_t)f32_to_i32(value));
        break;
    case GGML_TYPE_I16:
        fill_rows<int16_t>(tensor, (int16_t)f32_to_i32(value));
        break;
    case GGML_TYPE_I32:
        fill_rows<int32_t>(tensor, f32_to_i32(value));
        break;
    case GGML_TYPE_F16:
        fill_rows<ggml_fp16_t>(tensor, GGML_FP32_TO_FP16(value));
        break;
    case GGML_TYPE_F32:
        fill_rows<float>(tensor, value);
        break;
    default:
        GGML_ASSERT(false);
    }
    return tensor;
}

// Element i counts from data in steps of the element size; it must lie among
// the tensor's elements.
static void check_index(const struct ggml_tensor *tensor, int i) {
    // The index is flat: with ne = {3, 2}, i = 4 is row 1, column 1, provided rows are packed,
    // since nb[1] is not consulted. An empty tensor rejects every index.
    GGML_ASSERT(i >= 0 && i < ggml_nelements(tensor));
}

int32_t ggml_get_i32_1d(const struct ggml_tensor *tensor, int i) {
    check_index(tensor, i);
    switch (tensor->type) {
    case GGML_TYPE_I8:
        // Plain array indexing needs neighbouring elements to be adjacent, so a tensor whose first
        // dimension has a wider stride, as after a transpose, is refused.
        GGML_ASSERT(tensor->nb[0] == sizeof(int8_t));
        return ((const int8_t *)tensor->data)[i];
    case GGML_TYPE_I16:
        GGML_ASSERT(tensor->nb[0] == sizeof(int16_t));
        return ((const int16_t *)tensor->data)[i];
    case GGML_TYPE_I32:
        GGML_ASSERT(tensor->nb[0] == sizeof(int32_t));
        return ((const int32_t *)tensor->data)[i];
    case GGML_TYPE_F16:
        GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
        // Finite half floats reach at most 65504 in magnitude and always fit; only infinities and
        // NaN come back as INT32_MIN.
        return f32_to_i32(GGML_FP16_TO_FP32(((const ggml_fp16_t *)tensor->data)[i]));
    case GGML_TYPE_F32:
        GGML_ASSERT(tensor->nb[0] == sizeof(float));
        return f32_to_i32(((const float *)tensor->data)[i]);
    default:
        GGML_ASSERT(false);
    }
}

// The const covers the tensor struct, not the buffer its data pointer refers to, which is written
// here.
void ggml_set_i32_1d(const struct ggml_tensor *tensor, int i, int32_t value) {
    check_index(tensor, i);
    switch (tensor->type) {
    case GGML_TYPE_I8:
        GGML_ASSERT(tensor->nb[0] == sizeof(int8_t));
        ((int8_t *)tensor->data)[i] = (int8_t)value;
        break;
    case GGML_TYPE_I16:
        GGML_ASSERT(tensor->nb[0] == sizeof(int16_t));
        ((int16_t *)tensor->data)[i] = (int16_t)value;
        break;
    case GGML_TYPE_I32:
        GGML_ASSERT(tensor->nb[0] == sizeof(int32_t));
        ((int32_t *)tensor->data)[i] = value;
        break;
    case GGML_TYPE_F16:
        GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
        ((ggml_fp16_t *)tensor->data)[i] = GGML_FP32_TO_FP16((float)value);
        break;
    case GGML_TYPE_F32:
        GGML_ASSERT(tensor->nb[0] == sizeof(float));
        ((float *)tensor->data)[i] = (float)value;
        break;
    default:
        GGML_ASSERT(false);
    }
}

float ggml_get_f32_1d(const struct ggml_tensor *tensor, int i) {
    check_index(tensor, i);
    switch (tensor->type) {
    case GGML_TYPE_I8:
        GGML_ASSERT(tensor->nb[0] == sizeof(int8_t));
        return ((const int8_t *)tensor->data)[i];
    case GGML_TYPE_I16:
        GGML_ASSERT(tensor->nb[0] == sizeof(int16_t));
        return ((const int16_t *)tensor->data)[i];
    case GGML_TYPE_I32:
        GGML_ASSERT(tensor->nb[0] == sizeof(int32_t));
        // Integers beyond 16777216 in magnitude may be rounded here, so a set and get through
        // float need not return the same I32 value.
        return (float)((const int32_t *)tensor->data)[i];
    case GGML_TYPE_F16:
        GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
        return GGML_FP16_TO_FP32(((const ggml_fp16_t *)tensor->data)[i]);
    case GGML_TYPE_F32:
        GGML_ASSERT(tensor->nb[0] == sizeof(float));
        return ((const float *)tensor->data)[i];
    default:
        GGML_ASSERT(false);
    }
}

// Converts as ggml_set_f32 does, but for one element.
void ggml_set_f32_1d(const struct ggml_tensor *tensor, int i, float value) {
    check_index(tensor, i);
    switch (tensor->type) {
    case GGML_TYPE_I8:
        GGML_ASSERT(tensor->nb[0] == sizeof(int8_t));
        ((int8_t *)tensor->data)[i] = (int8_t)f32_to_i32(value);
        break;
    case GGML_TYPE_I16:
        GGML_ASSERT(tensor->nb[0] == sizeof(int16_t));
        ((int16_t *)tensor->data)[i] = (int16_t)f32_to_i32(value);
        break;
    case GGML_TYPE_I32:
        GGML_ASSERT(tensor->nb[0] == sizeof(int32_t));
        ((int32_t *)tensor->data)[i] = f32_to_i32(value);
        break;
    case GGML_TYPE_F16:
        GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
        ((ggml_fp16_t *)tensor->data)[i] = GGML_FP32_TO_FP16(value);
        break;
    case GGML_TYPE_F32:
        GGML_ASSERT(tensor->nb[0] == sizeof(float));
        ((float *)tensor->data)[i] = value;
        break;
    default:
        GGML_ASSERT(false);
    }
}

void *ggml_get_data(const struct ggml_tensor *tensor) { return tensor->data; }

// The cast does not check the type; the pointer is meaningful as floats only for an F32 tensor,
// and indexing it ignores the strides.
float *ggml_get_data_f32(const struct ggml_tensor *tensor) { return (float *)tensor->data; }
