// The sampler's weighted draw, exposed for tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

// Draws an index with probability proportional to p: none of the engine's
// output is used for fewer than two entries (index 0); otherwise exactly two
// outputs a, b make u = (a + b * 2^32) * 2^-64, and the result is the first
// index whose cumulative normalised weight is at least u.
size_t sample_weighted_index(const std::vector<double> &p, std::mt19937 &rng);

// The same with the cumulative weights in a list kept by the caller.
size_t sample_weighted_index(const std::vector<double> &p, std::mt19937 &rng,
                             std::vector<double> &cumulative);
