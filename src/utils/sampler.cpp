// The token sampler: temperature, repetition penalty, top-k, soft-max, top-p
// and a weighted draw, all in double precision.
#include "sampler_draw.h"
#include "utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

void sample_top_k(std::vector<std::pair<double, gpt_vocab::id>> &logits_id, int top_k) {
    // Keeping more than all or fewer than none is meaningless; stay in the list.
    if (top_k <= 0) {
        logits_id.clear();
        return;
    }
    if ((size_t)top_k > logits_id.size()) {
        top_k = (int)logits_id.size();
    }
    // Heap selection then heap sort, ordered by score only: a later candidate
    // equal to the lowest kept score does not displace it.
    std::partial_sort(logits_id.begin(), logits_id.begin() + top_k, logits_id.end(),
                      [](const std::pair<double, gpt_vocab::id> &a,
                         const std::pair<double, gpt_vocab::id> &b) { return a.first > b.first; });
    logits_id.resize(top_k);
}

size_t sample_weighted_index(const std::vector<double> &p, std::mt19937 &rng) {
    std::vector<double> cumulative;
    return sample_weighted_index(p, rng, cumulative);
}

size_t sample_weighted_index(const std::vector<double> &p, std::mt19937 &rng,
                             std::vector<double> &cumulative) {
    const size_t n = p.size();
    if (n < 2) {
        return 0;
    }

    double sum = 0.0;
    for (double v : p) {
        sum += v;
    }
    cumulative.resize(n);
    double c = 0.0;
    for (size_t j = 0; j < n; j++) {
        c += p[j] / sum;
        cumulative[j] = c;
    }
    cumulative[n - 1] = 1.0;

    const double a = (double)rng();
    const double b = (double)rng();
    double u = (a + b * 4294967296.0) * 0x1p-64;
    if (u >= 1.0) {
        u = 0.9999999999999999; // the largest double below 1
    }

    // The last cumulative value is 1 > u, so the search stays inside the list
    // whatever the other values are.
    const size_t index =
        (size_t)(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    return index < n ? index : n - 1;
}

gpt_vocab::id sample_top_p_top_k_repeat_penalty(const gpt_vocab &vocab, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng) {
    return sample_top_p_top_k_repeat_penalty((int)vocab.id_to_token.size(), logits, last_n_tokens,
                                             repeat_penalty, top_k, top_p, temp, rng);
}

gpt_vocab::id sample_top_p_top_k_repeat_penalty(int n_logits, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng) {
    sampler_buffers buffers;
    return sample_top_p_top_k_repeat_penalty(n_logits, logits, last_n_tokens, repeat_penalty,
                                             top_k, top_p, temp, rng, buffers);
}

gpt_vocab::id sample_top_p_top_k_repeat_penalty(int n_logits, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng,
                                                sampler_buffers &buffers) {
    if (n_logits <= 0) {
        throw std::invalid_argument("sampler: the vocabulary is empty");
    }

    // A zero temperature means no randomness: the best (penalised) score wins.
    const bool greedy = temp == 0.0;
    if (greedy) {
        top_k = 1;
    }
    top_k = std::max(1, std::min(top_k, n_logits));

    std::vector<std::pair<double, gpt_vocab::id>> &logits_id = buffers.candidates;
    logits_id.clear();
    logits_id.reserve(n_logits);

    {
        // The window's ids inside the vocabulary, marked once each: the test
        // per candidate costs the same whatever the window's length.
        std::vector<unsigned char> &recent = buffers.recent;
        if (recent.size() < (size_t)n_logits) {
            recent.resize((size_t)n_logits);
        }
        for (gpt_vocab::id id : last_n_tokens) {
            if (id >= 0 && id < n_logits) {
                recent[(size_t)id] = 1;
            }
        }
        const double scale = greedy ? 1.0 : 1.0 / temp;
        for (int i = 0; i < n_logits; ++i) {
            double x = (double)logits[i] * scale;
            // The penalty follows the sign of the unscaled logit.
            if (recent[(size_t)i] != 0) {
                if (logits[i] < 0.0f) {
                    x *= repeat_penalty;
                } else {
                    x /= repeat_penalty;
                }
            }
            logits_id.push_back(std::make_pair(x, i));
        }
        for (gpt_vocab::id id : last_n_tokens) {
            if (id >= 0 && id < n_logits) {
                recent[(size_t)id] = 0;
            }
        }
    }

    sample_top_k(logits_id, top_k);

    double maxl = -std::numeric_limits<double>::infinity();
    for (const auto &kv : logits_id) {
        maxl = kv.first > maxl ? kv.first : maxl;
    }

    std::vector<double> &probs = buffers.probs;
    probs.clear();
    probs.reserve(logits_id.size());
    double sum = 0.0;
    for (const auto &kv : logits_id) {
        const double p = exp(kv.first - maxl);
        probs.push_back(p);
        sum += p;
    }
    for (auto &p : probs) {
        p /= sum;
    }

    if (top_p < 1.0) {
        double cumsum = 0.0;
        for (size_t i = 0; i < probs.size(); i++) {
            cumsum += probs[i];
            if (cumsum >= top_p) {
                probs.resize(i + 1);
                logits_id.resize(i + 1);
                break;
            }
        }
        const double renorm = 1.0 / cumsum;
        for (auto &p : probs) {
            p *= renorm;
        }
    }

    return logits_id[sample_weighted_index(probs, rng, buffers.cumulative)].second;
}
