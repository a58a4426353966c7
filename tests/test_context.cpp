// Contexts and arenas: exact accounting, overflow messages that leave the
// context unchanged, scratch buffers, the slot limit, caller buffers, timers.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Leaves the third init field out, so aggregate initialisation sets it to false and the context is
// an ordinary arena. With a null buf the context allocates its own memory.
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
    // 240 is a 32-byte object header, a 160-byte tensor record and the data: 10 floats take 40
    // bytes, padded to 48.
    EXPECT_EQ(ggml_used_mem(ctx), 240u);
    // The record follows its header directly, and its data follows the record, so later tests can
    // work out addresses from 32 and 160 alone.
    EXPECT_EQ((char *)a - (char *)ctx->mem_buffer, 32);
    EXPECT_EQ((char *)a->data, (char *)a + 160);
    EXPECT_EQ(a->op, GGML_OP_NONE);
    EXPECT_EQ(a->grad, nullptr);

    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    EXPECT_EQ(ggml_used_mem(ctx), 480u);

    // a view costs the header and the record only, whatever its size
    ggml_tensor *v = ggml_view_tensor(ctx, a);
    // 480 + 32 + 160 = 672. The view adds no data bytes because it points at the data of a.
    EXPECT_EQ(ggml_used_mem(ctx), 672u);
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(ctx->n_objects, 3);

    // every object starts 16-aligned
    for (ggml_object *o = ctx->objects_begin; o; o = o->next) {
        EXPECT_EQ(o->offset % 16, 0u);
        EXPECT_EQ(o->size % 16, 0u);
    }
    ggml_free(ctx);
}

TEST(Context, OverflowLeavesContextUnchanged) {
    ggml_context *ctx = make(1024);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100), nullptr);
    // 100 floats are 400 bytes, already a multiple of 16, so the total is 192 + 400 = 592 with no
    // padding.
    EXPECT_EQ(ggml_used_mem(ctx), 592u);

    testing::internal::CaptureStdout();
    // A second tensor of the same size would end at 592 + 592 = 1184, past the 1024 available. The
    // message reports that end offset, not the size of the request alone.
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "ggml_new_tensor_impl: not enough space in the context's memory pool (needed "
                   "1184, available 1024)\n");
    EXPECT_EQ(ggml_used_mem(ctx), 592u);
    EXPECT_EQ(ctx->n_objects, 1);
    // Begin and end still meet at the one object, so the refused tensor was never linked into the
    // list.
    EXPECT_EQ(ctx->objects_begin, ctx->objects_end);

    // absurd extents saturate to a request that does not fit
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1 << 30, 1 << 30, 1 << 30, 1 << 30), nullptr);
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, -5), nullptr);
    // The capture only keeps these messages out of the test log; their text is not compared.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_used_mem(ctx), 592u);
    ggml_free(ctx);
}

TEST(Context, Scratch) {
    ggml_context *ctx = make(4096);
    ASSERT_NE(ctx, nullptr);
    // Tensor data is placed at the very start of this buffer, so the buffer itself has to be
    // aligned. Its 100 bytes hold one block of 96 and leave 4 over.
    alignas(16) char buf[100];
    EXPECT_EQ(ggml_set_scratch(ctx, {0, sizeof buf, buf}), 0u);

    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, (void *)buf);
    EXPECT_EQ(ctx->scratch.offs, 96u);
    // With a scratch buffer set, the arena pays for header and record only, 32 + 160 = 192, while
    // the 96 data bytes are counted in scratch.offs.
    EXPECT_EQ(ggml_used_mem(ctx), 192u);

    testing::internal::CaptureStdout();
    // 96 + 96 = 192 exceeds the 100 bytes of scratch. The arena still has room, but the tensor is
    // refused rather than having its data moved there, and neither counter advances.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory\n");
    EXPECT_EQ(ctx->scratch.offs, 96u);
    EXPECT_EQ(ggml_used_mem(ctx), 192u);

    // replacing the buffer reports how much of the old one was used
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 96u);
    // The buffer replaced here is the empty one set just before, so nothing of it was used.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 0u);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Without scratch, data goes back to its place behind the record in the arena.
    EXPECT_EQ((char *)b->data, (char *)b + 160);
    ggml_free(ctx);
}

// The data, 16 bytes, would fit the scratch buffer, but the 192 bytes for header and record do not
// fit an arena of 100. The failure must not consume scratch space either, so offs has to stay 0.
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
    EXPECT_EQ(ctx->scratch.offs, 0u);
    ggml_free(ctx);
}

TEST(Context, SlotLimitAndReuse) {
    std::vector<ggml_context *> ctxs;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        // 64 bytes could not hold even one tensor record, but creating a context needs no such
        // room. The loop succeeds only if no other context is live, which is why the tests free
        // theirs.
        ggml_context *c = make(64);
        ASSERT_NE(c, nullptr) << i;
        ctxs.push_back(c);
    }
    EXPECT_EQ(make(64), nullptr);

    ggml_context *freed = ctxs[10];
    ggml_free(freed);
    ggml_context *again = make(64);
    // Getting the same address back shows that contexts live in a fixed set of slots and that
    // freeing one makes its slot available. A pointer kept after ggml_free may therefore come to
    // mean a different context.
    EXPECT_EQ(again, freed);
    ctxs[10] = again;

    for (ggml_context *c : ctxs) {
        ggml_free(c);
    }
    // an unknown context is ignored
    ggml_context bogus{};
    // This context lives on the stack and did not come from ggml_init, so it matches no slot and
    // ggml_free must leave it alone.
    ggml_free(&bogus);
}

TEST(Context, CallerBufferSurvivesFree) {
    std::vector<char> buf(1024, 0);
    ggml_context *ctx = make(buf.size(), buf.data());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->mem_buffer_owned);
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
    ((int32_t *)t->data)[0] = 12345;
    // The position is taken before the context goes, so the check below can read through buf
    // without using the tensor pointer.
    const ptrdiff_t off = (char *)t->data - buf.data();
    ggml_free(ctx);
    int32_t v;
    memcpy(&v, buf.data() + off, sizeof v);
    EXPECT_EQ(v, 12345);

    // the same buffer serves the next context from its start
    ggml_context *ctx2 = make(buf.size(), buf.data());
    // Bytes left by the first context don't count: usage comes from the object list, which starts
    // empty.
    EXPECT_EQ(ggml_used_mem(ctx2), 0u);
    ggml_free(ctx2);
}

TEST(Context, FailedArenaAllocationYieldsNoContext) {
    // Half the address range cannot be allocated, so ggml_init has to return null instead of a
    // context without memory.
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
    // The printed size of 208 is record plus padded data, 160 + 48, without the header, and the
    // offset of 32 is where the record starts. The null pointer goes through %p as well because
    // its printed form differs between C libraries.
    snprintf(expect, sizeof expect,
             "ggml_print_objects: objects in context %p:\n"
             " - ggml_object: offset = 32, size = 208, next = %p\n"
             "ggml_print_objects: --- end ---\n",
             (void *)ctx, (void *)nullptr);
    EXPECT_EQ(out, expect);
    ggml_free(ctx);
}

// ---------------------------------------------------------------- measuring contexts

ggml_context *measuring(size_t size = SIZE_MAX) {
    ggml_init_params p = {size, nullptr, true};
    return ggml_init(p);
}

// The object list as (offset, size) pairs.
std::vector<std::pair<size_t, size_t>> layout(const ggml_context *ctx) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const ggml_object *o = ctx->objects_begin; o != nullptr; o = o->next) {
        out.push_back({o->offset, o->size});
    }
    return out;
}

// Small graphs of every kind of storage: fresh results, views of them (and
// of a real tensor from another context), parameter tensors, scalars, the
// executor's work buffer. A measuring context lays each out exactly as an
// arena does, gives fresh data and views of it none, and keeps the
// parameters' values.
TEST(Context, MeasuringLaysOutWhatAnArenaHolds) {
    ggml_context *outside = make(1 << 16);
    // These 192 floats belong to a third context, so both builds of a graph can view the same real
    // storage.
    ggml_tensor *memory = ggml_new_tensor_1d(outside, GGML_TYPE_F32, 8 * 4 * 6);
    struct graph_case {
        const char *name;
        ggml_tensor *(*build)(ggml_context *, ggml_tensor *);
        // Expected number of leafs that have data in the measuring context, apart from the outside
        // memory.
        int params; // parameter tensors and scalars
        bool numbers = true; // they hold numbers only (the attention's also tensor addresses)
    };
    const std::vector<graph_case> cases = {
        {"product, bias, activation",
         [](ggml_context *ctx, ggml_tensor *) {
             ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 24);
             ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 5);
             ggml_tensor *y = ggml_mul_mat(ctx, w, x);
             return ggml_gelu(ctx, ggml_add(ctx, y, ggml_repeat(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24), y)));
         },
         0},
        {"views of fresh and outside storage",
         [](ggml_context *ctx, ggml_tensor *memory) {
             ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 5);
             // Rows 3 and 4 of the five in x: the view starts 3 * nb[1] bytes in and is two rows
             // high.
             ggml_tensor *cols = ggml_view_2d(ctx, x, 24, 2, x->nb[1], 3 * x->nb[1]);
             ggml_tensor *rows = ggml_reshape_3d(ctx, ggml_view_1d(ctx, memory, 8 * 3 * 4, 0), 8, 3, 4);
             // The 24 x 2 values of the view are copied into 8 x 3 x 2, 48 elements on both sides.
             ggml_tensor *q = ggml_cpy(ctx, cols, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2));
             return ggml_mul_mat(ctx, ggml_permute(ctx, rows, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3));
         },
         0},
        {"parameters and scalars",
         [](ggml_context *ctx, ggml_tensor *memory) {
             ggml_tensor *k = ggml_rope(ctx, ggml_reshape_3d(ctx, memory, 8, 4, 6), 2, 4, 0);
             ggml_tensor *s = ggml_scale(ctx, ggml_mul_mat(ctx, k, k), ggml_new_f32(ctx, 0.125f));
             s = ggml_alibi(ctx, ggml_diag_mask_inf(ctx, s, 2), 2, 6);
             return ggml_rms_norm(ctx, ggml_soft_max(ctx, s), 1e-6f);
         },
         5},
        {"attention of three sequences",
         [](ggml_context *ctx, ggml_tensor *memory) {
             ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 6);
             auto rows = [&](int n) {
                 return ggml_reshape_3d(ctx, ggml_view_1d(ctx, memory, 8 * 4 * n, 0), 8, 4, n);
             };
             // The first two numbers split the six rows of q: 2 from row 0, 1 from row 2, 3 from
             // row 3. The second and third add up to the rows of memory given: 2 + 0 = 2, 1 + 3 =
             // 4, 3 + 1 = 4.
             const ggml_attention_seq seqs[3] = {
                 {0, 2, 0, rows(2), rows(2)}, {2, 1, 3, rows(4), rows(4)}, {3, 3, 1, rows(4), rows(4)}};
             return ggml_attention(ctx, q, seqs, 3, 0.5f, false);
         },
         1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ggml_context *real = make(1 << 20);
        ggml_context *meas = measuring();
        ASSERT_NE(meas, nullptr);
        EXPECT_TRUE(ggml_get_no_alloc(meas));
        ggml_tensor *a = c.build(real, memory);
        ggml_tensor *b = c.build(meas, memory);
        ggml_cgraph ga = ggml_build_forward(a), gb = ggml_build_forward(b);
        // The work buffer's size can depend on the thread count, so both graphs must use the same
        // one for the layouts to match.
        ga.n_threads = gb.n_threads = 3;
        ASSERT_EQ(ga.n_nodes, gb.n_nodes);
        ASSERT_EQ(ga.n_leafs, gb.n_leafs);
        EXPECT_EQ(ggml_graph_work_size(&gb), ggml_graph_work_size(&ga));
        // Both graphs are computed before the totals are compared, because the work buffer is
        // itself an object in the context.
        ggml_graph_compute(real, &ga);
        ggml_graph_compute(meas, &gb); // makes the work buffer only
        EXPECT_EQ(ggml_used_mem(meas), ggml_used_mem(real));
        EXPECT_EQ(meas->n_objects, real->n_objects);
        // Equal totals could hide objects of different sizes that happen to cancel out; comparing
        // every offset and size rules that out.
        EXPECT_EQ(layout(meas), layout(real));
        for (int i = 0; i < ga.n_nodes; i++) {
            const ggml_tensor *na = ga.nodes[i], *nb = gb.nodes[i];
            EXPECT_EQ(nb->op, na->op);
            // The arena's node decides which case applies: an address within the 768 bytes of
            // memory means a view of it, and the measuring node must then show the same address.
            const bool outside_view = na->data >= memory->data &&
                                      (char *)na->data < (char *)memory->data + ggml_nbytes(memory);
            // a view of the outside memory shows it; everything else has no data
            EXPECT_EQ(nb->data, outside_view ? na->data : nullptr) << "node " << i;
        }
        // the leafs with data: the outside memory, and parameters of the same values
        int kept = 0;
        for (int i = 0; i < ga.n_leafs; i++) {
            const ggml_tensor *la = ga.leafs[i], *lb = gb.leafs[i];
            // Fresh input tensors are leafs with null data here, and memory is a leaf of its own,
            // so what remains is the parameters.
            if (lb->data != nullptr && lb->data != memory->data) {
                kept++;
                if (c.numbers) {
                    EXPECT_EQ(memcmp(lb->data, la->data, ggml_nbytes(la)), 0) << "leaf " << i;
                }
            }
        }
        EXPECT_EQ(kept, c.params);
        ggml_free(real);
        ggml_free(meas);
    }
    // Freed last, since tensors in both contexts of every case may point into its data.
    ggml_free(outside);
}

// A measuring context of a given size refuses what an arena of that size
// would, with the same message, and stays as it was.
TEST(Context, MeasuringFailsWhereAnArenaWould) {
    ggml_context *meas = measuring(1024);
    ASSERT_NE(ggml_new_tensor_1d(meas, GGML_TYPE_F32, 100), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_tensor_1d(meas, GGML_TYPE_F32, 100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the context's memory pool (needed "
              "1184, available 1024)\n");
    // The 400 data bytes are counted although no storage stands behind them.
    EXPECT_EQ(ggml_used_mem(meas), 592u);
    EXPECT_EQ(meas->n_objects, 1);
    ggml_free(meas);

    // far more records than one block of the side memory holds
    meas = measuring();
    for (int i = 0; i < 20000; i++) {
        ASSERT_NE(ggml_new_tensor_2d(meas, GGML_TYPE_F32, 1000, 1000), nullptr);
    }
    // Each tensor counts 192 bytes plus 1000 * 1000 * 4 of data, about 80 GB in all. The ull
    // suffix keeps the product from overflowing int.
    EXPECT_EQ(ggml_used_mem(meas), 20000ull * (192 + 4000000));
    ggml_free(meas);
}

TEST(Timers, Monotonic) {
    // Must run before the clocks are read, as it sets up what they are measured against.
    ggml_time_init();
    const int64_t t0 = ggml_time_us();
    const int64_t m0 = ggml_time_ms();
    const int64_t t1 = ggml_time_us();
    EXPECT_GE(t1, t0);
    EXPECT_GE(m0, 0);
    // Both clocks must share one origin. The 2 ms of tolerance covers rounding down to whole
    // milliseconds and the time between the two calls.
    EXPECT_NEAR((double)m0, (double)t0 / 1000.0, 2.0);
    EXPECT_GT(ggml_cycles_per_ms(), 0);
    EXPECT_GE(ggml_cycles(), 0);
}

} // namespace
