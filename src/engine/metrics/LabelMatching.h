#pragma once

#include <cstdint>

#include "vector/VornVector.h"

// How a sample's output vector meets its label vector, shared by both metric
// families so that they agree on what a hit is. A dense vector's neuron ids
// are its positions; a neuron is a label when the label vector holds it with
// an activation greater than 0.
namespace kestrin::vorn::metrics {

bool isPositiveLabel(const VornVector& labels, uint32_t neuron);

uint32_t countPositiveLabels(const VornVector& labels);

// How many of the output's k largest entries are labels; ties on activation
// keep the larger neuron id.
uint32_t countTopKHits(const VornVector& output, const VornVector& labels, uint32_t k);

struct ThresholdMatches {
  uint64_t true_positives = 0;
  uint64_t false_positives = 0;
  uint64_t false_negatives = 0;
};

// The predicted set is every output neuron whose activation reaches the
// threshold, or the single largest one when none does; it is compared with
// the labels neuron by neuron.
ThresholdMatches countThresholdMatches(const VornVector& output, const VornVector& labels,
                                       float threshold);

// The older family's quotients, in double precision (the newer FMeasure
// computes its own in single precision).

// NaN while nothing was predicted.
double precisionOf(const ThresholdMatches& matches);

// NaN while there was nothing to find.
double recallOf(const ThresholdMatches& matches);

// F-beta: NaN while precision or recall is, and 0 when both are 0.
double fMeasure(const ThresholdMatches& matches, double beta_squared);

}  // namespace kestrin::vorn::metrics
