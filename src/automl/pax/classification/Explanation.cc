/*
 * Explains one row by the gradients of its input features. The row is featurized and
 * differentiated, the gradients are sorted by magnitude, and each feature index is then turned
 * into a description by replaying the featurizer's inference transform on the same row.
 */
#include "automl/pax/classification/Explanation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "automl/featurizers/ColumnNames.h"
#include "data/columns/ColumnMap.h"
#include "data/transformations/ExplanationMap.h"
#include "engine/rca/InputGradients.h"

namespace kestrin::automl::pax {

std::vector<std::pair<std::string, float>> explainRow(Featurizer& featurizer,
                                                      const vorn::ModelPtr& model,
                                                      const MapInput& row,
                                                      std::optional<uint32_t> neuron) {
  data::TensorList inputs = featurizer.featurizeInput(row);
  vorn::rca::InputGradients gradients = neuron ? vorn::rca::explainNeuron(model, inputs, *neuron)
                                               : vorn::rca::explainPrediction(model, inputs);

  std::vector<std::pair<float, uint32_t>> features;
  features.reserve(gradients.gradients.size());
  float total = 0;
  for (size_t i = 0; i < gradients.gradients.size(); i++) {
    const float gradient = gradients.gradients[i];
    // Sparse input brings its own feature indices; without them the position in the gradient list
    // is the feature index.
    features.emplace_back(gradient,
                          gradients.indices ? (*gradients.indices)[i] : static_cast<uint32_t>(i));
    total += std::abs(gradient);
  }
  if (features.empty() || total == 0) {
    throw std::invalid_argument(
        "The model has not learned enough to give explanations. Try decreasing the learning "
        "rate.");
  }
  // NaN gradients go last, so that the order stays a strict weak one.
  std::sort(features.begin(), features.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) {
      // When exactly one side is NaN, a comes first only if b is the NaN.
      return b_nan;
    }
    return std::abs(a.first) > std::abs(b.first);
  });

  data::ColumnMap columns = data::ColumnMap::fromMapInput(row);
  data::ExplanationMap explanations(columns);
  featurizer.constInputTransform()->buildExplanationMap(columns, *featurizer.state(), explanations);

  // Dividing by the sum of magnitudes keeps each sign: gradients 3 and -1 have total 4 and become
  // 0.75 and -0.25. The zero check above keeps this division defined.
  const float scale = 1 / total;
  std::vector<std::pair<std::string, float>> result;
  result.reserve(features.size());
  for (const auto& [gradient, feature] : features) {
    result.emplace_back(explanations.explain(kFeaturizedInputIndices, feature), gradient * scale);
  }
  return result;
}

}  // namespace kestrin::automl::pax
