// Rotary position kernels (adjacent pairs and split halves) and the ALiBi
// bias, called directly; expected values come from a direct double-precision
// evaluation written here.
#include "kernel_fixture.h"
#include "ggml/ops/ops.h"

#include <cmath>
#include <random>

using namespace kt;

namespace {

using Rope = KernelTest;

std::vector<float> random_values(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float &x : v) {
        x = dist(rng);
    }
    return v;
}

// One rotated pair: (x0, x1) by angle p * 10000^(-i / n_rot), in double.
void rotate_direct(double x0, double x1, double p, int i, int n_rot, double *y0, double *y1) {
    const double a = p * std::pow(10000.0, -(double)i / (double)n_rot);
    *y0 = x0 * std::cos(a) - x1 * std::sin(a);
    *y1 = x0 * std::sin(a) + x1 * std::cos(a);
}

void rope(ggml_tensor *a, ggml_tensor *params) {
    run([&](auto p) { ggml_compute_forward_rope(p, a, params, a); });
}

void neox(ggml_tensor *a, ggml_tensor *params) {
    run([&](auto p) { ggml_compute_forward_gptneox_rope(p, a, params, a); });
}

// ---------------------------------------------------------------- ROPE

// Mode 0 rotates every matrix at position n_past + i2; at position 0 the
// matrix is unchanged bit for bit, and elements at or beyond n_rot never move.
TEST_F(Rope, Mode0Positions) {
    const int ne0 = 6, ne1 = 2, ne2 = 3, n_rot = 4;
    const std::vector<float> v = random_values(ne0 * ne1 * ne2, 1);
    for (int n_past : {0, 3}) {
        SCOPED_TRACE(n_past);
        ggml_tensor *a = f32(v, ne0, ne1, ne2);
        rope(a, i32({n_past, n_rot, 0}));
        for (int i2 = 0; i2 < ne2; i2++) {
            for (int i1 = 0; i1 < ne1; i1++) {
                const float *x = &v[(i2 * ne1 + i1) * ne0];
                for (int i0 = 0; i0 < n_rot; i0 += 2) {
                    double y0, y1;
                    rotate_direct(x[i0], x[i0 + 1], n_past + i2, i0, n_rot, &y0, &y1);
                    EXPECT_BITS_EQ(at(a, i0, i1, i2), (float)y0);
                    EXPECT_BITS_EQ(at(a, i0 + 1, i1, i2), (float)y1);
                }
                for (int i0 = n_rot; i0 < ne0; i0++) {
                    EXPECT_BITS_EQ(at(a, i0, i1, i2), x[i0]);
                }
                if (n_past == 0 && i2 == 0) {
                    for (int i0 = 0; i0 < ne0; i0++) {
                        EXPECT_BITS_EQ(at(a, i0, i1, i2), x[i0]);
                    }
                }
            }
        }
    }
}

// Mode 1 with n_past 5 on 7 matrices: matrices 0..4 are left alone, 5 and 6
// are rotated at positions 5 and 6; every group along dimension 3 likewise.
TEST_F(Rope, Mode1SkipsStoredPositions) {
    const int ne0 = 4, ne1 = 2, ne2 = 7, ne3 = 2, n_rot = 4;
    const std::vector<float> v = random_values(ne0 * ne1 * ne2 * ne3, 2);
    ggml_tensor *a = f32(v, ne0, ne1, ne2, ne3);
    rope(a, i32({5, n_rot, 1}));
    for (int i3 = 0; i3 < ne3; i3++) {
        for (int i2 = 0; i2 < ne2; i2++) {
            for (int i1 = 0; i1 < ne1; i1++) {
                const float *x = &v[((i3 * ne2 + i2) * ne1 + i1) * ne0];
                for (int i0 = 0; i0 < ne0; i0 += 2) {
                    float e0 = x[i0], e1 = x[i0 + 1];
                    if (i2 >= 5) {
                        double y0, y1;
                        rotate_direct(x[i0], x[i0 + 1], i2, i0, n_rot, &y0, &y1);
                        e0 = (float)y0;
                        e1 = (float)y1;
                    }
                    EXPECT_BITS_EQ(at(a, i0, i1, i2, i3), e0);
                    EXPECT_BITS_EQ(at(a, i0 + 1, i1, i2, i3), e1);
                }
            }
        }
    }
}

// The pair (1, 0) with n_rot 2 at position p becomes (cos p, sin p).
TEST_F(Rope, UnitPairGivesCosSin) {
    for (int p : {0, 1, 2, 7, 100, 511, 2047}) {
        ggml_tensor *a = f32({1, 0}, 2);
        rope(a, i32({p, 2, 0}));
        EXPECT_BITS_EQ(at(a, 0), (float)std::cos((double)p)) << p;
        EXPECT_BITS_EQ(at(a, 1), (float)std::sin((double)p)) << p;
    }
}

// The angles of a position are worked out once per rotary width and kept: a
// run of calls that changes the width, comes back to earlier positions, grows
// past the positions seen and goes far beyond what is kept gets the formula's
// values every time (a row shorter than n_rot rotates as many pairs as a
// smaller width would, at the angles of its own width).
TEST_F(Rope, KeptAnglesFollowWidthAndPosition) {
    const struct {
        int p, n_rot, ne0;
    } calls[] = {{3, 4, 4},       {3, 8, 8},    {3, 8, 4}, {3, 4, 4}, {70, 4, 4},
                 {1 << 21, 4, 4}, {5000, 2, 2}, {3, 8, 8}};
    for (const auto &c : calls) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << ", n_rot " << c.n_rot << ", ne0 " << c.ne0);
        std::vector<float> v;
        for (int i = 0; i < c.ne0 / 2; i++) {
            v.insert(v.end(), {1.0f, 0.0f});
        }
        ggml_tensor *a = f32(v, c.ne0);
        rope(a, i32({c.p, c.n_rot, 0}));
        for (int i0 = 0; i0 < c.ne0; i0 += 2) {
            double y0, y1;
            rotate_direct(1.0, 0.0, c.p, i0, c.n_rot, &y0, &y1);
            EXPECT_BITS_EQ(at(a, i0), (float)y0) << i0;
            EXPECT_BITS_EQ(at(a, i0 + 1), (float)y1) << i0;
        }
    }
}

// The kernel works in src0's storage at src0's strides: a view with padded
// rows is rotated row by row and its padding is not touched.
TEST_F(Rope, StridedSource) {
    ggml_tensor *big = f32({1, 0, 9, 0, 1, 9}, 3, 2);
    ggml_tensor *v = view_2d(big, 2, 2, 12);
    ggml_tensor *dst = ggml_view_tensor(ctx, v); // packed strides, as the constructor makes
    run([&](auto p) { ggml_compute_forward_rope(p, v, i32({1, 2, 0}), dst); });
    const float c = (float)std::cos(1.0), s = (float)std::sin(1.0);
    EXPECT_EQ(values(big), (std::vector<float>{c, s, 9, -s, c, 9}));
}

// f16 tensors: inputs widened exactly, each output rounded to f32 and then to
// the nearest f16.
TEST_F(Rope, HalfPrecision) {
    const int ne0 = 8, ne1 = 3, ne2 = 2, n_rot = 8;
    const std::vector<float> v = random_values(ne0 * ne1 * ne2, 3);
    ggml_tensor *a = f16(v, ne0, ne1, ne2);
    std::vector<float> in(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        in[i] = via_half(v[i]);
    }
    rope(a, i32({4, n_rot, 0}));
    for (int r = 0; r < ne1 * ne2; r++) {
        const int i2 = r / ne1;
        for (int i0 = 0; i0 < n_rot; i0 += 2) {
            double y0, y1;
            rotate_direct(in[r * ne0 + i0], in[r * ne0 + i0 + 1], 4 + i2, i0, n_rot, &y0, &y1);
            EXPECT_BITS_EQ(at(a, i0, r % ne1, i2), via_half((float)y0));
            EXPECT_BITS_EQ(at(a, i0 + 1, r % ne1, i2), via_half((float)y1));
        }
    }
}

// ---------------------------------------------------------------- GPTNEOX_ROPE

// n_rot 4 on [u, v, w, x, y] at position p: (u, w) turns by p, (v, x) by
// p * 10000^-0.5, y stays.
TEST_F(Rope, NeoxSplitHalves) {
    const float u = 0.5f, v = -1.25f, w = 2.0f, x = 0.75f, y = 3.0f;
    for (int p : {0, 1, 6}) {
        SCOPED_TRACE(p);
        ggml_tensor *a = f32({u, v, w, x, y}, 5);
        neox(a, i32({p, 4, 0}));
        const double a0 = p, a1 = p * std::pow(10000.0, -0.5);
        EXPECT_BITS_EQ(at(a, 0), (float)(u * std::cos(a0) - std::sin(a0) * w));
        EXPECT_BITS_EQ(at(a, 2), (float)(w * std::cos(a0) + u * std::sin(a0)));
        EXPECT_BITS_EQ(at(a, 1), (float)(v * std::cos(a1) - std::sin(a1) * x));
        EXPECT_BITS_EQ(at(a, 3), (float)(x * std::cos(a1) + v * std::sin(a1)));
        EXPECT_BITS_EQ(at(a, 4), y);
    }
}

// The position rule is the same as ROPE's: mode 1 leaves the first n_past
// matrices alone and rotates matrix i2 at position i2.
TEST_F(Rope, NeoxMode1) {
    ggml_tensor *a = f32({1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0}, 4, 1, 3);
    neox(a, i32({2, 4, 1}));
    EXPECT_EQ(values(a)[0], 1.0f);
    EXPECT_EQ(values(a)[4], 1.0f);
    const double a0 = 2.0, a1 = 2.0 * std::pow(10000.0, -0.5);
    EXPECT_BITS_EQ(at(a, 0, 0, 2), (float)(1.0 * std::cos(a0)));
    EXPECT_BITS_EQ(at(a, 2, 0, 2), (float)(1.0 * std::sin(a0)));
    EXPECT_BITS_EQ(at(a, 1, 0, 2), (float)(2.0 * std::cos(a1)));
    EXPECT_BITS_EQ(at(a, 3, 0, 2), (float)(2.0 * std::sin(a1)));
}

// ---------------------------------------------------------------- the base

// The constructors without a base turn by 10000, bit for bit as when 10000
// is given; another base turns frequency f by p * base^(-2f / n_rot), for
// adjacent pairs and split halves alike, and the angles a thread keeps do not
// carry over from one base to the next.
TEST_F(Rope, GivenBase) {
    const int ne0 = 8, ne1 = 3, ne2 = 2, n_rot = 8, n_past = 5;
    const std::vector<float> v = random_values(ne0 * ne1 * ne2, 9);
    const float ten_thousand = 10000.0f, million = 1e6f;
    for (bool halves : {false, true}) {
        SCOPED_TRACE(halves ? "split halves" : "adjacent pairs");
        auto rotated = [&](const float *base) {
            ggml_tensor *a = f32(v, ne0, ne1, ne2);
            ggml_tensor *r =
                base == nullptr
                    ? (halves ? ggml_gptneox_rope(ctx, a, n_past, n_rot, 0)
                              : ggml_rope(ctx, a, n_past, n_rot, 0))
                    : (halves ? ggml_gptneox_rope_base(ctx, a, n_past, n_rot, 0, *base)
                              : ggml_rope_base(ctx, a, n_past, n_rot, 0, *base));
            ggml_cgraph g = ggml_build_forward(r);
            ggml_graph_compute(ctx, &g);
            return values(a);
        };
        const std::vector<float> plain = rotated(nullptr);
        EXPECT_EQ(std::memcmp(plain.data(), rotated(&ten_thousand).data(), plain.size() * 4), 0);
        const std::vector<float> w = rotated(&million);
        for (int i2 = 0; i2 < ne2; i2++) {
            for (int i1 = 0; i1 < ne1; i1++) {
                const int row = (i2 * ne1 + i1) * ne0;
                for (int f = 0; f < n_rot / 2; f++) {
                    const double angle =
                        (n_past + i2) * std::pow(1e6, (double)(-2 * f) / (double)n_rot);
                    const double cs = std::cos(angle), sn = std::sin(angle);
                    const int ia = row + (halves ? f : 2 * f);
                    const int ib = row + (halves ? f + n_rot / 2 : 2 * f + 1);
                    const double xa = v[ia], xb = v[ib];
                    EXPECT_BITS_EQ(w[ia], halves ? (float)(xa * cs - sn * xb) : (float)(xa * cs - xb * sn));
                    EXPECT_BITS_EQ(w[ib], halves ? (float)(xb * cs + xa * sn) : (float)(xa * sn + xb * cs));
                }
            }
        }
        EXPECT_EQ(std::memcmp(plain.data(), rotated(nullptr).data(), plain.size() * 4), 0);
    }
}

// ---------------------------------------------------------------- unusual widths

// Rotary widths the row cannot hold: only pairs with both elements inside the
// rotated width and inside the row turn (angles still use the given n_rot);
// nothing outside the tensor is touched.
TEST_F(Rope, OddAndOversizedWidths) {
    struct Case {
        bool neox;
        int ne0;
        int n_rot;
        std::vector<std::pair<int, int>> pairs; // rotated (element, element), frequency index
        std::vector<int> freq;
    };
    const Case cases[] = {
        {false, 6, 5, {{0, 1}, {2, 3}}, {0, 1}},  // odd: element 4 keeps its value
        {false, 5, 8, {{0, 1}, {2, 3}}, {0, 1}},  // wider than the row
        {false, 3, 3, {{0, 1}}, {0}},             // odd and equal to the row
        {false, 4, 0, {}, {}},                    // nothing to rotate
        {false, 4, -2, {}, {}},
        {true, 6, 5, {{0, 2}, {1, 3}}, {0, 1}},   // h = 2: elements 4, 5 stay
        {true, 6, 8, {{0, 4}, {1, 5}}, {0, 1}},   // h = 4: pairs reaching past the row stay
        {true, 3, 8, {}, {}},
        {true, 4, 0, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.neox ? "neox" : "rope") << " ne0 " << c.ne0
                                        << " n_rot " << c.n_rot);
        const int rows = 2, p = 3;
        // the tensor occupies the front of a larger buffer; the rest is a guard
        ggml_tensor *buf = blank(GGML_TYPE_F32, c.ne0 * rows + 4);
        const std::vector<float> v = random_values(c.ne0 * rows, 4);
        std::memcpy(buf->data, v.data(), v.size() * sizeof(float));
        ggml_tensor *a = view_2d(buf, c.ne0, rows, c.ne0 * sizeof(float));
        ggml_tensor *params = i32({p, c.n_rot, 0});
        if (c.neox) {
            neox(a, params);
        } else {
            rope(a, params);
        }
        for (int r = 0; r < rows; r++) {
            std::vector<float> expect(v.begin() + r * c.ne0, v.begin() + (r + 1) * c.ne0);
            for (size_t k = 0; k < c.pairs.size(); k++) {
                const int i = c.pairs[k].first, j = c.pairs[k].second;
                const double an = p * std::pow(10000.0, -2.0 * c.freq[k] / c.n_rot);
                const double xi = expect[i], xj = expect[j];
                expect[i] = (float)(xi * std::cos(an) - xj * std::sin(an));
                expect[j] = (float)(xi * std::sin(an) + xj * std::cos(an));
            }
            for (int i = 0; i < c.ne0; i++) {
                EXPECT_BITS_EQ(at(a, i, r), expect[i]);
            }
        }
        for (int i = c.ne0 * rows; i < c.ne0 * rows + 4; i++) {
            EXPECT_EQ(bits(values(buf)[i]), 0xA5A5A5A5u);
        }
    }
}

// ---------------------------------------------------------------- ALIBI

// Slopes by head count: powers of 2^(-8/m) for the first m heads, odd powers
// of 2^(-4/m) after them, m the largest power of two not above n_head.
TEST_F(Rope, AlibiSlopes) {
    const float r2 = (float)std::pow(2.0, -0.5);
    std::vector<float> slopes12;
    for (int k = 0; k < 8; k++) {
        slopes12.push_back(std::ldexp(1.0f, -(k + 1)));
    }
    for (int j = 0; j < 4; j++) {
        const float s = (float)std::pow((double)r2, 2 * j + 1);
        EXPECT_NEAR(s, std::pow(2.0, -(j + 0.5)), 1e-7);
        slopes12.push_back(s);
    }
    struct Case {
        int n_head, ne2, ne3;
        std::vector<float> slopes;
    };
    const Case cases[] = {
        {1, 1, 1, {0x1p-8f}},
        {8, 8, 1, {0.5f, 0.25f, 0.125f, 0x1p-4f, 0x1p-5f, 0x1p-6f, 0x1p-7f, 0x1p-8f}},
        {12, 12, 1, slopes12},
        {12, 4, 3, slopes12}, // heads folded over dimensions 2 and 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_head << " heads over " << c.ne2 << "x" << c.ne3);
        const int ne0 = 5, ne1 = 2;
        const std::vector<float> v = random_values(ne0 * ne1 * c.ne2 * c.ne3, 5);
        ggml_tensor *a = f32(v, ne0, ne1, c.ne2, c.ne3);
        run([&](auto p) { ggml_compute_forward_alibi(p, a, i32({3, c.n_head, 0}), a); });
        for (int k = 0; k < c.ne2 * c.ne3; k++) {
            for (int j = 0; j < ne1; j++) {
                for (int i = 0; i < ne0; i++) {
                    const float x = v[(k * ne1 + j) * ne0 + i];
                    EXPECT_BITS_EQ(at(a, i, j, k % c.ne2, k / c.ne2), c.slopes[k] * (float)i + x);
                }
            }
        }
    }
}

// f16 sources, which the models never pass: NeoX rotation and the ALiBi bias
// work as for f32 with each result rounded to the nearest f16.
TEST_F(Rope, HalfPrecisionNeoxAndAlibi) {
    ggml_tensor *a = f16({0.5f, -1.25f, 2.0f, 0.75f, 3.0f}, 5);
    neox(a, i32({6, 4, 0}));
    const double a0 = 6, a1 = 6 * std::pow(10000.0, -0.5);
    EXPECT_BITS_EQ(at(a, 0), via_half((float)(0.5 * std::cos(a0) - std::sin(a0) * 2.0)));
    EXPECT_BITS_EQ(at(a, 3), via_half((float)(0.75 * std::cos(a1) + -1.25 * std::sin(a1))));
    EXPECT_EQ(at(a, 4), 3.0f);

    ggml_tensor *s = f16({0.1f, 0.1f, 0.1f, 0.1f}, 4);
    run([&](auto p) { ggml_compute_forward_alibi(p, s, i32({0, 1, 0}), s); });
    for (int i = 0; i < 4; i++) {
        EXPECT_BITS_EQ(at(s, i), via_half(0x1p-8f * (float)i + via_half(0.1f)));
    }
}

TEST_F(Rope, InitAndFinalizeWriteNothing) {
    const std::vector<float> v = random_values(8, 6);
    ggml_tensor *a = f32(v, 4, 2);
    ggml_tensor *rp = i32({2, 4, 0});
    ggml_tensor *ap = i32({0, 2, 0});
    for (int which = 0; which < 3; which++) {
        for (ggml_task_type t : {GGML_TASK_INIT, GGML_TASK_FINALIZE}) {
            const ggml_compute_params p = phase(t, 0, 1);
            if (which == 0) ggml_compute_forward_rope(&p, a, rp, a);
            if (which == 1) ggml_compute_forward_gptneox_rope(&p, a, rp, a);
            if (which == 2) ggml_compute_forward_alibi(&p, a, ap, a);
        }
    }
    EXPECT_EQ(values(a), v);
}

TEST_F(Rope, Preconditions) {
    ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 32, 2);
    ggml_tensor *n = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 2);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, 4, 2);
    ggml_tensor *params = i32({0, 2, 0});
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    const char *msg = "GGML_ASSERT: .*: false";
    EXPECT_DEATH(ggml_compute_forward_rope(&p, q, params, q), msg);
    EXPECT_DEATH(ggml_compute_forward_rope(&p, n, params, n), msg);
    EXPECT_DEATH(ggml_compute_forward_gptneox_rope(&p, n, params, n), msg);
    EXPECT_DEATH(ggml_compute_forward_alibi(&p, b, params, b), msg);
    ggml_tensor *a = f32({1, 2, 3, 4}, 4);
    EXPECT_DEATH(ggml_compute_forward_alibi(&p, a, i32({0, 0, 0}), a),
                 "GGML_ASSERT: .*: n_head > 0");
}

} // namespace
