/*
 * Builds a label's embedding from the model's output layer by adding up the weight rows of its
 * buckets and scaling the sum. The layer is checked first, since only a fully connected one has
 * such rows.
 */
#include "automl/pax/mach/MachEntityEmbedding.h"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {

Activations machEntityEmbedding(const vorn::Model& model, const std::vector<uint32_t>& buckets,
                                EmbeddingScaling scaling) {
  const vorn::ComputationList& outputs = model.outputs();
  const vorn::OpPtr op = outputs.size() == 1 ? outputs.front()->op() : nullptr;
  // Compares the exact type, so a class derived from FullyConnected is refused too; the
  // static_cast below relies on this check.
  if (!op || typeid(*op) != typeid(vorn::FullyConnected)) {
    throw std::invalid_argument(
        "This PAX architecture currently doesn't support getting entity embeddings.");
  }
  const auto& layer = static_cast<const vorn::FullyConnected&>(*op).kernel();
  const size_t width = layer->inputDim();

  std::vector<float> embedding(width, 0.0F);
  for (uint32_t bucket : buckets) {
    const std::vector<float> weights = layer->neuronWeights(bucket);
    // Checked before adding, as the loop reads width entries from the row.
    if (weights.size() != width) {
      throw std::invalid_argument("Output dim mismatch.");
    }
    for (size_t i = 0; i < width; i++) {
      embedding[i] += weights[i];
    }
  }
  // With width 4 and two buckets, a summed 6 becomes 1.5, not 3.
  const auto n = static_cast<float>(width);
  if (scaling == EmbeddingScaling::DivideByWidth) {
    for (float& value : embedding) {
      value /= n;
    }
  } else {
    const float scale = 1.0F / n;
    for (float& value : embedding) {
      value *= scale;
    }
  }
  Activations result;
  result.rows = 1;
  result.width = static_cast<uint32_t>(width);
  result.values = std::move(embedding);
  result.single = true;
  return result;
}

}  // namespace kestrin::automl::pax
