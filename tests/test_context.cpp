// Contexts and arenas: exact accounting, overflow messages that leave the
// context unchanged, scratch buffers, the slot limit, caller buffers, timers.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the ggml context allocator through its byte counts, its object list and its printed
// messages. Each context test gets its contexts from this helper, which returns null on failure;
// with no buffer passed, the context allocates its own arena. The expected numbers rest on one
// layout: a 32-byte object header, a 160-byte tensor record, then data padded to 16 bytes. Context
// slots are shared by the whole process, so tests free what they make; the slot limit test counts
// on finding them all free.
ggml_context *make(size_t size, void *buf = nullptr) {
    ggml_init_params p = {size, buf};
    return ggml_init(p);
}

TEST(Context, Accounting) {
    ggml_context *ctx = make(1 << 16);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx), 0u);

    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    ASSERT_NE(a, nullptr);
    // 32 for the header, 160 for the record and 40 bytes of floats padded to 48 give 240.
    EXPECT_EQ(ggml_used_mem(ctx), 240u);
    EXPECT_EQ((char *)a - (char *)ctx->mem_buffer, 32);
    EXPECT_EQ((char *)a->data, (char *)a + 160);
    EXPECT_EQ(a->op, GGML_OP_NONE);
    EXPECT_EQ(a->grad, nullptr);

    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    EXPECT_EQ(ggml_used_mem(ctx), 480u);

    // a view costs the header and the record only, whatever its size
    ggml_tensor *v = ggml_view_tensor(ctx, a);
    // 480 + 32 + 160 = 672: the view adds no data bytes because it points at the data of a.
    EXPECT_EQ(ggml_used_mem(ctx), 672u);
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(ctx->n_objects, 3);

    // every object starts 16-aligned
    for (ggml_object *o = ctx->objects_begin; o; o = o->next) {
        // Offsets count from the arena start and sizes leave out the header: the first object has
        // offset 32 and size 208, so the next header begins at 240.
        EXPECT_EQ(o->offset % 16, 0u);
        EXPECT_EQ(o->size % 16, 0u);
    }
    ggml_free(ctx);
}

TEST(Context, OverflowLeavesContextUnchanged) {
    ggml_context *ctx = make(1024);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100), nullptr);
    EXPECT_EQ(ggml_used_mem(ctx), 592u);

    testing::internal::CaptureStdout();
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t, nullptr);
    // The message gives the total the arena would have to hold, not the size of the new object:
    // 592 in use plus 592 more is 1184.
    EXPECT_EQ(out, "ggml_new_tensor_impl: not enough space in the context's memory pool (needed "
                   "1184, available 1024)\n");
    EXPECT_EQ(ggml_used_mem(ctx), 592u);
    EXPECT_EQ(ctx->n_objects, 1);
    // With one object, begin and end coincide; a failed request that had already linked its header
    // would break this.
    EXPECT_EQ(ctx->objects_begin, ctx->objects_end);

    // absurd extents saturate to a request that does not fit
    testing::internal::CaptureStdout();
    // The product is 2^120 elements; plain 64-bit arithmetic would wrap it to 0 bytes, which would
    // seem to fit.
    EXPECT_EQ(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1 << 30, 1 << 30, 1 << 30, 1 << 30), nullptr);
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, -5), nullptr);
    // The text is dropped, but the call is still needed to end the capture and restore stdout.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_used_mem(ctx), 592u);
    ggml_free(ctx);
}

TEST(Context, Scratch) {
    ggml_context *ctx = make(4096);
    ASSERT_NE(ctx, nullptr);
    alignas(16) char buf[100];
    EXPECT_EQ(ggml_set_scratch(ctx, {0, sizeof buf, buf}), 0u);

    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, (void *)buf);
    EXPECT_EQ(ctx->scratch.offs, 96u);
    // Only the header and record, 32 + 160, are charged to the arena; the 96 data bytes go to the
    // scratch buffer.
    EXPECT_EQ(ggml_used_mem(ctx), 192u);

    testing::internal::CaptureStdout();
    // 96 + 96 = 192 exceeds the 100 scratch bytes, though the arena still has ample room.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory\n");
    EXPECT_EQ(ctx->scratch.offs, 96u);
    EXPECT_EQ(ggml_used_mem(ctx), 192u);

    // replacing the buffer reports how much of the old one was used
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 96u);
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 0u);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // With scratch switched off, data again follows its own record in the arena.
    EXPECT_EQ((char *)b->data, (char *)b + 160);
    ggml_free(ctx);
}

TEST(Context, ScratchNeedsArenaRoomForTheRecord) {
    ggml_context *ctx = make(100);
    ASSERT_NE(ctx, nullptr);
    alignas(16) char buf[64];
    ggml_set_scratch(ctx, {0, sizeof buf, buf});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the context's memory pool (needed 192, "
              "available 100)\n");
    // The 16 data bytes would fit in scratch, so this shows that a failure in the arena does not
    // use up scratch space.
    EXPECT_EQ(ctx->scratch.offs, 0u);
    ggml_free(ctx);
}

TEST(Context, SlotLimitAndReuse) {
    std::vector<ggml_context *> ctxs;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        ggml_context *c = make(64);
        ASSERT_NE(c, nullptr) << i;
        ctxs.push_back(c);
    }
    EXPECT_EQ(make(64), nullptr);

    ggml_context *freed = ctxs[10];
    ggml_free(freed);
    ggml_context *again = make(64);
    // All other slots are occupied, so the new context can only land in the one just freed, at the
    // same address.
    EXPECT_EQ(again, freed);
    ctxs[10] = again;

    for (ggml_context *c : ctxs) {
        ggml_free(c);
    }
    // an unknown context is ignored
    ggml_context bogus{};
    ggml_free(&bogus);
}

TEST(Context, CallerBufferSurvivesFree) {
    std::vector<char> buf(1024, 0);
    ggml_context *ctx = make(buf.size(), buf.data());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->mem_buffer_owned);
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
    ((int32_t *)t->data)[0] = 12345;
    // Taken as an offset while the context is alive, so the later read goes through buf alone.
    const ptrdiff_t off = (char *)t->data - buf.data();
    ggml_free(ctx);
    int32_t v;
    memcpy(&v, buf.data() + off, sizeof v);
    EXPECT_EQ(v, 12345);

    // the same buffer serves the next context from its start
    ggml_context *ctx2 = make(buf.size(), buf.data());
    EXPECT_EQ(ggml_used_mem(ctx2), 0u);
    ggml_free(ctx2);
}

TEST(Context, FailedArenaAllocationYieldsNoContext) {
    EXPECT_EQ(make(SIZE_MAX / 2), nullptr);
    // the slot was not taken
    ggml_context *c = make(64);
    EXPECT_NE(c, nullptr);
    ggml_free(c);
}

TEST(Context, PrintObjects) {
    ggml_context *ctx = make(1024);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    testing::internal::CaptureStdout();
    ggml_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    char expect[256];
    // How %p prints a null pointer depends on the C library, so the expected text is formatted at
    // run time. The size 208 is the 160-byte record plus 48 bytes of padded data.
    snprintf(expect, sizeof expect,
             "ggml_print_objects: objects in context %p:\n"
             " - ggml_object: offset = 32, size = 208, next = %p\n"
             "ggml_print_objects: --- end ---\n",
             (void *)ctx, (void *)nullptr);
    EXPECT_EQ(out, expect);
    ggml_free(ctx);
}

TEST(Timers, Monotonic) {
    ggml_time_init();
    const int64_t t0 = ggml_time_us();
    const int64_t m0 = ggml_time_ms();
    const int64_t t1 = ggml_time_us();
    EXPECT_GE(t1, t0);
    EXPECT_GE(m0, 0);
    // The two clocks are read one after the other and milliseconds are whole numbers, so a gap of
    // up to 2 ms is allowed.
    EXPECT_NEAR((double)m0, (double)t0 / 1000.0, 2.0);
    EXPECT_GT(ggml_cycles_per_ms(), 0);
    EXPECT_GE(ggml_cycles(), 0);
}

} // namespace
