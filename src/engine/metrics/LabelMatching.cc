/*
 * Compares a sample's output vector with its label vector and turns the matches into counts and
 * quotients. The hit counts rest on isPositiveLabel, so a stored label of 0 is treated like an
 * absent one. The quotients take counts, so they serve one sample or a sum over many.
 */
#include "engine/metrics/LabelMatching.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kestrin::vorn::metrics {

bool isPositiveLabel(const VornVector& labels, uint32_t neuron) {
  return labels.findActiveNeuronNoTemplate(neuron).activation > 0;
}

uint32_t countPositiveLabels(const VornVector& labels) {
  // Looks at stored entries only, which suffices because neurons a sparse vector lacks count as 0.
  return static_cast<uint32_t>(std::count_if(labels.activations, labels.activations + labels.len,
                                             [](float activation) { return activation > 0; }));
}

uint32_t countTopKHits(const VornVector& output, const VornVector& labels, uint32_t k) {
  TopKActivationsQueue top_k = output.topKNeurons(k);
  uint32_t hits = 0;
  // The queue can only be read from its top, so it is emptied; the order does not matter to the
  // count.
  for (; !top_k.empty(); top_k.pop()) {
    hits += isPositiveLabel(labels, top_k.top().second) ? 1 : 0;
  }
  return hits;
}

ThresholdMatches countThresholdMatches(const VornVector& output, const VornVector& labels,
                                       float threshold) {
  std::vector<uint32_t> predicted = output.getThresholdedNeurons(
      threshold, /* return_at_least_one= */ true, std::numeric_limits<uint32_t>::max());

  ThresholdMatches matches;
  for (uint32_t neuron : predicted) {
    if (isPositiveLabel(labels, neuron)) {
      matches.true_positives++;
    } else {
      matches.false_positives++;
    }
  }

  // Sorted so that a wide prediction over many labels stays n log n.
  std::sort(predicted.begin(), predicted.end());
  // Finds the labels the prediction missed. Predicted neurons 2 and 5 against labels 5 and 7 give
  // one true positive, one false positive and, from this loop, one false negative for 7.
  for (uint32_t j = 0; j < labels.len; j++) {
    if (labels.activations[j] > 0 &&
        !std::binary_search(predicted.begin(), predicted.end(), labels.neuronAt(j))) {
      matches.false_negatives++;
    }
  }
  return matches;
}

double precisionOf(const ThresholdMatches& matches) {
  auto tp = static_cast<double>(matches.true_positives);
  return tp / (tp + static_cast<double>(matches.false_positives));
}

double recallOf(const ThresholdMatches& matches) {
  auto tp = static_cast<double>(matches.true_positives);
  return tp / (tp + static_cast<double>(matches.false_negatives));
}

double fMeasure(const ThresholdMatches& matches, double beta_squared) {
  double precision = precisionOf(matches);
  double recall = recallOf(matches);
  double denominator = beta_squared * precision + recall;
  // Reached with 0 only when tp is 0 while both quotients are defined; a NaN passes on to the
  // return below.
  if (denominator == 0) {
    return 0;
  }
  return (1 + beta_squared) * precision * recall / denominator;
}

}  // namespace kestrin::vorn::metrics
