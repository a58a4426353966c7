// The token sampler: top-k selection, penalty and temperature rules, the
// top-p cut, the weighted draw and its use of the random engine.
#include "utils.h"
#include "utils/sampler_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <vector>

// Every allocation of the program is counted, for the test of the kept lists;
// not under a sanitizer, whose runtime brings its own operator new (clang's
// links it statically, so a second definition does not link).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef COUNTS_ALLOCATIONS
// A compiler that knows __has_feature but builds without a sanitizer goes through the checks above
// with nothing defined, so the default sits in its own #ifndef and not in an #else.
#define COUNTS_ALLOCATIONS 1
#endif

namespace {
// Atomic because any thread of the program may allocate. It is defined even when nothing is
// counted, so the test that reads it still compiles; it then stays at 0.
std::atomic<long> allocations{0};

#if COUNTS_ALLOCATIONS
void *counted_alloc(size_t n) {
    allocations++;
    // malloc(0) may return null, which would look like exhausted memory. Asking for at least one
    // byte leaves null with that single meaning, and operator new must not return null.
    if (void *p = malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
#endif
} // namespace

#if COUNTS_ALLOCATIONS
// The replacements below come as a set: memory from malloc has to go back through free, so the
// plain, array and sized deletes are replaced along with both news.
void *operator new(size_t n) { return counted_alloc(n); }
void *operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#endif

namespace {

using candidates = std::vector<std::pair<double, gpt_vocab::id>>;

// Fills both maps with matching entries, "t0" for id 0 and so on, so the vocabulary has n entries
// with ids 0 to n - 1.
gpt_vocab make_vocab(int n) {
    gpt_vocab v;
    for (int i = 0; i < n; i++) {
        v.id_to_token[i] = "t" + std::to_string(i);
        v.token_to_id["t" + std::to_string(i)] = i;
    }
    return v;
}

// The u the draw derives from the engine's next two outputs.
double next_u(std::mt19937 rng) {
    // The engine arrives by value, so the caller's engine does not advance and can make the real
    // draw afterwards. Two separate statements fix the order of the two outputs: the first is the
    // low half.
    const double a = rng();
    const double b = rng();
    // The two 32-bit outputs form one 64-bit number, scaled by 2^-64 into the range 0 to 1. With a
    // = 0 and b = 2^31 this is 2^63 * 2^-64 = 0.5.
    return (a + b * 4294967296.0) * 0x1p-64;
}

// Runs sample_top_k, which edits the list in place, over a table of scores. For scores 1, 5, 3, 4,
// 2 and k = 3 the scores 5, 4 and 3 remain, so the ids are 1, 3, 2. A k of zero or less empties
// the list.
TEST(SampleTopK, KeepsBestInDescendingOrder) {
    struct Case {
        std::vector<double> scores;
        int top_k;
        std::vector<int> ids; // in order; empty scores list below means "check set only"
        // True compares the ids as a sequence; false compares them as sets, for ties where the
        // order of equal scores is left open.
        bool ordered;
    };
    const Case cases[] = {
        {{1, 5, 3, 4, 2}, 3, {1, 3, 2}, true},
        {{1, 5, 3, 4, 2}, 5, {1, 3, 2, 4, 0}, true},
        {{5, 3, 3}, 2, {0, 1}, true},             // a later equal score never displaces the root
        {{3, 3, 3}, 1, {0}, true},
        {{1, 2, 2, 2}, 2, {1, 2}, false},         // id 3 equals the root and stays out
        {{-1, -std::numeric_limits<double>::infinity(), 0}, 2, {2, 0}, true},
        {{1, 5, 3}, 7, {1, 2, 0}, true},          // more than the list: all, sorted
        {{1, 5, 3}, 0, {}, true},
        {{1, 5, 3}, -4, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.scores) + " k=" + std::to_string(c.top_k));
        candidates list;
        for (size_t i = 0; i < c.scores.size(); i++) {
            // The id is the position in the score list, so the expected ids in the table are
            // indexes into scores.
            list.push_back({c.scores[i], (int)i});
        }
        sample_top_k(list, c.top_k);
        std::vector<int> ids;
        for (const auto &kv : list) {
            ids.push_back(kv.second);
        }
        // Checked for the unordered cases too: equal scores may swap places, but a score may never
        // rise. Starting at 1 lets empty and single lists through.
        for (size_t i = 1; i < list.size(); i++) {
            EXPECT_GE(list[i - 1].first, list[i].first);
        }
        if (c.ordered) {
            EXPECT_EQ(ids, c.ids);
        } else {
            EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), std::set<int>(c.ids.begin(), c.ids.end()));
        }
    }
}

// Cases where one candidate remains: the best id comes back and the engine is
// left untouched, so the run's later draws are unaffected.
TEST(Sampler, SingleCandidateUsesNoRandomness) {
    // One call of the sampler: logits indexed by id, the window of recent ids that the penalty
    // applies to, the settings, and the id expected back.
    struct Case {
        const char *what;
        std::vector<float> logits;
        std::vector<int> window;
        double penalty;
        int top_k;
        double top_p;
        double temp;
        int id;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The logits are chosen so that a wrong rule changes the winner. Divided: 2.0 / 1.3 = 1.54
    // falls below 1.9, so id 1 wins. Multiplied: -1.0 * 1.3 = -1.3 falls below -1.2. Penalised
    // once: 1.54 still beats 1.5, while a second division would give 1.18 and lose. Penalty 0.5
    // lifts 1.9 to 3.8, above 2.0. With temperature 0 and penalty 2, 3 drops to 1.5 and id 2 wins
    // with 2.
    const Case cases[] = {
        {"top_k 1", {1, 3, 2}, {}, 1.3, 1, 0.95, 0.8, 1},
        {"top_p 0", {1, 3, 2}, {}, 1.3, 40, 0.0, 0.8, 1},
        {"top_p negative", {1, 3, 2}, {}, 1.3, 40, -1.0, 0.8, 1},
        {"top_p below the best probability", {0, -20, -20}, {}, 1.0, 40, 0.99, 1.0, 0},
        {"top_p reached exactly", {0.5f, 0.5f}, {}, 1.3, 2, 0.5, 1.0, 0},
        {"top_k 0 keeps one", {1, 3, 2}, {}, 1.3, 0, 1.0, 0.8, 1},
        {"negative top_k keeps one", {1, 3, 2}, {}, 1.3, -7, 1.0, 0.8, 1},
        {"positive logit divided", {2.0f, 1.9f}, {0}, 1.3, 1, 1.0, 1.0, 1},
        {"negative logit multiplied", {-1.0f, -1.2f}, {0}, 1.3, 1, 1.0, 1.0, 1},
        {"penalty below 1 favours recent ids", {1.9f, 2.0f}, {0}, 0.5, 1, 1.0, 1.0, 0},
        {"penalty 1 has no effect", {1, 3, 2}, {1}, 1.0, 1, 1.0, 1.0, 1},
        {"repeated id penalised once", {2.0f, 1.5f}, {0, 0, 0}, 1.3, 1, 1.0, 1.0, 0},
        {"window ids outside the vocabulary", {1, 3, 2}, {-1, 3, 1000}, 1.3, 1, 1.0, 1.0, 1},
        {"last id of the vocabulary penalised", {2.0f, 1.9f, 2.2f}, {2, 2}, 1.3, 1, 1.0, 1.0, 0},
        {"initial zero window penalises id 0", {3.0f, 2.5f}, {0, 0}, 1.3, 1, 1.0, 1.0, 1},
        {"negative temperature reverses", {2, 1, 3}, {}, 1.3, 1, 1.0, -1.0, 1},
        // the penalty follows the unscaled logit: 1.2 is divided, giving -0.92 > -1
        {"penalty sign before scaling", {1.0f, 1.2f}, {1}, 1.3, 1, 1.0, -1.0, 1},
        {"temperature 0 takes the best", {1, 3, 2}, {}, 1.3, 40, 1.0, 0.0, 1},
        {"temperature 0 after penalty", {1, 3, 2}, {1}, 2.0, 40, 1.0, 0.0, 2},
        {"temperature -0 takes the best", {1, 3, 2}, {}, 1.3, 40, 1.0, -0.0, 1},
        {"temperature 0 with equal best", {3, 1, 3}, {}, 1.3, 40, 1.0, 0.0, 0},
        {"infinite best logit", {1, (float)inf, 2}, {}, 1.3, 1, 1.0, 0.8, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The vocabulary is exactly as large as the logits, which puts window ids such as 3 and
        // 1000 outside it for a list of three.
        const gpt_vocab vocab = make_vocab((int)c.logits.size());
        std::vector<int> window = c.window;
        std::mt19937 rng(1234);
        // Comparing engines compares their whole state, so a single output taken by the sampler
        // would make the check after the call fail.
        const std::mt19937 before = rng;
        EXPECT_EQ(sample_top_p_top_k_repeat_penalty(vocab, c.logits.data(), window, c.penalty,
                                                    c.top_k, c.top_p, c.temp, rng),
                  c.id);
        EXPECT_TRUE(rng == before);
        // The sampler gets the caller's window by name, not a temporary, and has to leave it as it
        // was.
        EXPECT_EQ(window, c.window);
    }
}

// Equal logits give each id a probability of 0.5. The window is empty, so the penalty does
// nothing, and the first id alone reaches 0.5, short of top_p 0.95, so both stay. The cumulative
// values are 0.5 and 1, and u = 0.5 itself still belongs to id 0.
TEST(Sampler, EqualHalvesSplitAtOneHalf) {
    const gpt_vocab vocab = make_vocab(2);
    const std::vector<float> logits = {0.5f, 0.5f};
    std::set<int> seen;
    for (unsigned seed = 1; seed <= 64; seed++) {
        std::mt19937 rng(seed);
        const double u = next_u(rng);
        // next_u worked on a copy, so rng is still in its seeded state here, and discarding two
        // outputs gives the state expected after one draw.
        std::mt19937 after = rng;
        after.discard(2);
        std::vector<int> window;
        const int id = sample_top_p_top_k_repeat_penalty(vocab, logits.data(), window, 1.3, 40,
                                                         0.95, 1.0, rng);
        EXPECT_EQ(id, u <= 0.5 ? 0 : 1) << "seed " << seed;
        EXPECT_TRUE(rng == after) << "exactly two engine outputs per draw";
        seen.insert(id);
    }
    // Guards the loop itself: had the 64 seeds all landed in one half, the other outcome would
    // have gone untested.
    EXPECT_EQ(seen.size(), 2u);
}

// Logits 2, 1, 0, -1 give probabilities of about 0.644, 0.237, 0.087, 0.032.
// Each case lists the cumulative values after the cut and renormalisation.
TEST(Sampler, TopPCutAndRenormalisation) {
    struct Case {
        double top_p;
        std::vector<double> cumulative;
    };
    // For top_p 0.95 the sums run 0.6439, 0.8808, 0.9679; the third is the first to reach 0.95, so
    // three candidates stay. Dividing by 0.9679 gives 0.6652, 0.9100 and 1. For 0.88 two are
    // enough, and 0.6439 / 0.8808 = 0.7311. A top_p above 1 cuts nothing.
    const Case cases[] = {
        {1.0, {0.6439, 0.8808, 0.9679, 1.0}}, // no cut
        {7.0, {0.6439, 0.8808, 0.9679, 1.0}},
        {0.95, {0.6652, 0.9100, 1.0}},        // the candidate crossing the threshold stays
        {0.88, {0.7311, 1.0}},
        {0.6439, {1.0}},                      // at most the best probability: one candidate
    };
    const gpt_vocab vocab = make_vocab(4);
    const std::vector<float> logits = {0.0f, 2.0f, -1.0f, 1.0f}; // ids out of score order
    const std::vector<int> by_score = {1, 3, 0, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.top_p);
        std::set<int> seen;
        for (unsigned seed = 1; seed <= 300; seed++) {
            std::mt19937 rng(seed);
            const double u = next_u(rng);
            size_t k = 0;
            // A lower bound over the expected sums: the first value not below u is the one drawn.
            // The last entry is 1.0 and u never exceeds 1, so k stays inside the list.
            while (c.cumulative[k] < u) {
                k++;
            }
            // The table holds four decimals, so a u this close to a boundary could fall on either
            // side of the exact sum; such draws are left out of the id check.
            const bool near_edge = std::fabs(c.cumulative[k] - u) < 1e-3 ||
                                   (k > 0 && std::fabs(c.cumulative[k - 1] - u) < 1e-3);
            std::vector<int> window;
            const int id = sample_top_p_top_k_repeat_penalty(vocab, logits.data(), window, 1.0, 4,
                                                             c.top_p, 1.0, rng);
            if (!near_edge && c.cumulative.size() > 1) {
                EXPECT_EQ(id, by_score[k]) << "seed " << seed << " u " << u;
            }
            seen.insert(id);
        }
        // Equality works both ways: no candidate behind the cut was ever drawn, and each kept one
        // was. The rarest, at about 0.032, is expected some ten times in 300 draws.
        EXPECT_EQ(seen, std::set<int>(by_score.begin(), by_score.begin() + c.cumulative.size()));
    }
}

// Five ids with top_k 5 and with top_k 1000 must behave alike. Two engines with the same seed make
// the draws comparable, and their states must also agree afterwards.
TEST(Sampler, TopKAboveVocabularyActsAsAll) {
    const gpt_vocab vocab = make_vocab(5);
    const std::vector<float> logits = {0.1f, -0.3f, 0.7f, 0.2f, 0.0f};
    for (unsigned seed = 1; seed <= 50; seed++) {
        std::mt19937 a(seed), b(seed);
        std::vector<int> window = {2};
        const int ia = sample_top_p_top_k_repeat_penalty(vocab, logits.data(), window, 1.3, 5, 0.95,
                                                         0.8, a);
        const int ib = sample_top_p_top_k_repeat_penalty(vocab, logits.data(), window, 1.3, 1000,
                                                         0.95, 0.8, b);
        EXPECT_EQ(ia, ib);
        EXPECT_TRUE(a == b);
    }
}

// With NaN or infinite logits, or a NaN temperature, no particular id is right, so only the range
// is checked. A temperature of 1e-300 is ordinary input that overflows: 1e30 divided by it is
// infinite in a double.
TEST(Sampler, OddValuesStayInsideTheVocabulary) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> logit_sets = {
        {nan, nan, nan}, {inf, inf, 0}, {-inf, -inf, -inf}, {nan, 1, inf}, {1e30f, -1e30f, 0}};
    const gpt_vocab vocab = make_vocab(3);
    for (const auto &logits : logit_sets) {
        for (double temp : {0.8, std::nan(""), 1e-300}) {
            std::mt19937 rng(7);
            std::vector<int> window = {0};
            const int id = sample_top_p_top_k_repeat_penalty(vocab, logits.data(), window, 1.3, 40,
                                                             0.95, temp, rng);
            EXPECT_GE(id, 0);
            EXPECT_LT(id, 3);
        }
    }
}

// A sampler's kept lists give the draws of fresh ones, id for id and engine
// state for state, whatever the sizes met before; once they have served the
// largest draw, a draw allocates nothing.
TEST(Sampler, KeptListsDrawAsFreshOnesAndAllocateNothingAfterTheFirstDraw) {
    const int n = 5000;
    std::mt19937 fill(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<float> logits(n);
    for (float &v : logits) {
        v = normal(fill);
    }
    struct settings {
        int top_k;
        double top_p, temp, penalty;
        int n_vocab;
    };
    // The rows alternate between large and small on purpose: 5000 candidates, then 1, then 40, and
    // vocabularies of 100 and 3 between full ones. Content or sizes left in the kept lists by one
    // row would show up in the next.
    const std::vector<settings> table = {
        {40, 0.95, 0.8, 1.3, n},  {n, 1.0, 1.0, 1.0, n},   {1, 0.95, 0.8, 1.3, n},
        {40, 0.95, 0.0, 1.3, n},  {200, 0.0, 0.7, 1.1, n}, {7, 0.5, -1.0, 0.9, 100},
        {1000, 0.99, 1.5, 1.3, 3}, {n + 9, 0.9, 1.2, 1.3, n},
    };
    // Mixes the first id, a repeated id, the last valid id 4999, and -3 and 5000 outside the
    // range. For the rows with 100 or 3 ids, 321 is outside as well.
    std::vector<int> window = {0, 17, 17, 4999, -3, 5000, 321};
    sampler_buffers kept;
    // Same seed for both: a drives the draws with kept lists, b those with fresh ones, and they
    // must stay in step through all rounds.
    std::mt19937 a(11), b(11);
    // Sized before the counting starts, so storing the results adds no allocation to the measured
    // stretch.
    std::vector<int> ids(table.size());
    // Overwritten in each round, so the value checked at the end is that of the last round, when
    // the kept lists have long met their largest draw.
    long during = 0;
    for (int round = 0; round < 3; round++) {
        // Only the draws with kept lists lie between the two readings. The fresh draws and the
        // test macros may allocate, so they have a loop of their own after the second reading.
        const long before = allocations.load();
        for (size_t k = 0; k < table.size(); k++) {
            const settings &c = table[k];
            ids[k] = sample_top_p_top_k_repeat_penalty(c.n_vocab, logits.data(), window, c.penalty,
                                                       c.top_k, c.top_p, c.temp, a, kept);
        }
        during = allocations.load() - before;
        for (size_t k = 0; k < table.size(); k++) {
            const settings &c = table[k];
            const int fresh = sample_top_p_top_k_repeat_penalty(c.n_vocab, logits.data(), window,
                                                                c.penalty, c.top_k, c.top_p, c.temp, b);
            EXPECT_EQ(ids[k], fresh) << "round " << round << " settings " << k;
        }
        EXPECT_TRUE(a == b) << "round " << round;
    }
    // Without the replaced operator new the counter stands still, and a difference of 0 would
    // prove nothing.
    if (COUNTS_ALLOCATIONS) {
        EXPECT_EQ(during, 0);
    }
}

TEST(Sampler, EmptyVocabularyIsRejected) {
    const gpt_vocab vocab;
    std::vector<int> window = {0};
    std::mt19937 rng(1);
    const float logit = 0.0f;
    EXPECT_THROW(sample_top_p_top_k_repeat_penalty(vocab, &logit, window, 1.3, 40, 0.95, 0.8, rng),
                 std::invalid_argument);
}

// An empty list also gives 0, which is then no valid index, so a caller has to know that its list
// holds something.
TEST(WeightedDraw, ShortListsUseNoRandomness) {
    for (const std::vector<double> &p : {std::vector<double>{}, std::vector<double>{0.3}}) {
        std::mt19937 rng(3);
        const std::mt19937 before = rng;
        EXPECT_EQ(sample_weighted_index(p, rng), 0u);
        EXPECT_TRUE(rng == before);
    }
}

TEST(WeightedDraw, UnnormalisedWeightsAndZeros) {
    // weights 0, 3, 0, 1: index 0 and 2 are never drawn, 1 three times as often as 3
    const std::vector<double> p = {0.0, 3.0, 0.0, 1.0};
    for (unsigned seed = 1; seed <= 100; seed++) {
        std::mt19937 rng(seed);
        const double u = next_u(rng);
        // The weights sum to 4, which makes the cumulative values 0, 0.75, 0.75 and 1. Index 2
        // shares its sum with index 1, and the lower bound stops at the earlier one.
        EXPECT_EQ(sample_weighted_index(p, rng), u <= 0.75 ? 1u : 3u) << "seed " << seed;
    }
}

#ifdef __GLIBCXX__
// The standard library's discrete distribution on this platform draws the same
// way (normalise, cumulative sums ending in exactly 1, two 32-bit outputs per
// canonical double, lower bound): the indices and engine states must agree.
TEST(WeightedDraw, MatchesTheStandardDiscreteDistribution) {
    std::mt19937 gen(99);
    // Starts at two weights because shorter lists take no engine output.
    std::uniform_int_distribution<int> size_dist(2, 60);
    std::uniform_real_distribution<double> weight(0.0, 1.0);
    for (int round = 0; round < 200; round++) {
        std::vector<double> p(size_dist(gen));
        for (auto &v : p) {
            v = weight(gen);
            v = v < 0.2 ? 0.0 : v * v * v; // zeros and a wide spread of magnitudes
        }
        // All weights may have become zero above; this keeps the total positive so that
        // normalising is defined.
        p[0] += 1e-3;
        std::mt19937 a(round), b(round);
        for (int k = 0; k < 20; k++) {
            std::discrete_distribution<int> dist(p.begin(), p.end());
            // Both engines run on through the 20 draws. The check is fatal because after one
            // mismatch the later comparisons would say little.
            ASSERT_EQ((int)sample_weighted_index(p, a), dist(b)) << "round " << round;
        }
        EXPECT_TRUE(a == b);
    }
}
#endif

} // namespace
