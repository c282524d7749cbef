// Averaging statistics over sample vectors: a mean and its standard error. Pure functions,
// free of Python, safe to call from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brenlow {

// The samples added up in index order, starting from +0.0.
double vector_sum(const std::vector<double> &samples);

// Returns (mean, standard error) of the samples. The method is picked by its lowered name:
// "harmonic", "geometric", "weighted" (only when weights is not null and holds one weight per
// sample) or, for any other name, the arithmetic mean. The standard error is the population
// deviation about the chosen mean divided by sqrt(n). No samples give (0.0, 0.0) for every
// method. Throws std::invalid_argument for a geometric mean over a sample <= 0.
std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights);

} // namespace brenlow
