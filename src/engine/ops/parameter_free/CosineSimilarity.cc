/*
 * Computes the dot product of two vectors divided by the product of their norms, and the gradient
 * of that quotient for both sides. Forward and backward visit matching entries through the same
 * helper, so the pairs that receive gradient are the pairs that were summed. The norms are
 * computed afresh in each pass, but the backward pass reads the cosine from the output and so must
 * follow the forward pass for the same sample. The op itself holds no state between calls.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/CosineSimilarity.h"

#include <cereal/types/base_class.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "engine/ops/MatchedEntries.h"

namespace kestrin::vorn {

namespace {

const std::string kCosineSimilarityType = "cosine_sim";

const Op::ArchiveReaders::Registration kCosineSimilarityReader(kCosineSimilarityType,
                                                               CosineSimilarity::fromArchive);

// Every stored value counts, also those of ids a sparse vector repeats.
float squaredNorm(const VornVector& vector) {
  float sum = 0.0F;
  for (uint32_t j = 0; j < vector.len; j++) {
    sum += vector.activations[j] * vector.activations[j];
  }
  return sum;
}

// The matched pairs of forEachMatchedEntry, except that a sparse `b` under
// a dense `a` also meets it only with the last entry of each id it repeats,
// as when both are sparse: the second input's repeats never add up.
template <class Visit>
void forEachCosinePair(const VornVector& a, const VornVector& b, Visit&& visit) {
  // Only a dense `a` with a sparse `b` needs the treatment below; the other three mixes go to the
  // shared walk.
  if (!a.isDense() || b.isDense()) {
    forEachMatchedEntry(a, b, visit);
    return;
  }
  std::unordered_map<uint32_t, uint32_t> last_in_b;
  last_in_b.reserve(b.len);
  for (uint32_t j = 0; j < b.len; j++) {
    // Overwriting makes the last index win. For ids 4, 7, 4 the map ends as 4 to 2 and 7 to 1, so
    // the loop below skips entry 0 and visits entries 1 and 2.
    last_in_b.insert_or_assign(b.active_neurons[j], j);
  }
  for (uint32_t j = 0; j < b.len; j++) {
    if (last_in_b.at(b.active_neurons[j]) == j) {
      // `a` is dense, so the id of the entry in `b` is also its position in `a`.
      visit(b.active_neurons[j], j);
    }
  }
}

float dotProduct(const VornVector& a, const VornVector& b) {
  float dot = 0.0F;
  forEachCosinePair(a, b, [&](uint32_t in_a, uint32_t in_b) {
    dot += a.activations[in_a] * b.activations[in_b];
  });
  return dot;
}

// d cos / d v_j = u_j / (|u| |v|) - cos * v_j / |v|^2: the first term only
// where the other vector holds a matching entry, the second at every entry.
void addNormTerms(VornVector& vector, float scale) {
  // Subtracts because the second term of the derivative is negative; the caller folds the cosine,
  // the output gradient and the squared norm into `scale`.
  for (uint32_t j = 0; j < vector.len; j++) {
    vector.gradients[j] -= scale * vector.activations[j];
  }
}

}  // namespace

std::shared_ptr<CosineSimilarity> CosineSimilarity::make() {
  return std::shared_ptr<CosineSimilarity>(new CosineSimilarity());
}

ComputationPtr CosineSimilarity::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected CosineSimilarity op to have two inputs.");
  }
  if (inputs[0]->dim() != inputs[1]->dim()) {
    throw std::invalid_argument(
        "Cannot take cosine similarity between tensors with different "
        "dimensions.");
  }
  return Computation::make(shared_from_this(), inputs);
}

void CosineSimilarity::forward(const ComputationList& inputs, const TensorPtr& output,
                               uint32_t index_in_batch, bool /*training*/) {
  const VornVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  const VornVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  // Taking the roots before multiplying keeps the product in float range: squared norms of 1e20
  // each would multiply to 1e40, which overflows, while their roots give 1e20.
  float norms = std::sqrt(squaredNorm(a)) * std::sqrt(squaredNorm(b));
  output->getVector(index_in_batch).activations[0] = dotProduct(a, b) / norms;
}

void CosineSimilarity::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                     uint32_t index_in_batch) {
  VornVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  const VornVector& result = output->getVector(index_in_batch);
  float cosine = result.activations[0];
  float gradient = result.gradients[0];
  float a_squared = squaredNorm(a);
  float b_squared = squaredNorm(b);
  // For a = (3, 4), b = (1, 0) and an output gradient of 1, the cosine is 0.6 and this scale is 1
  // / (5 * 1) = 0.2. `a` gains (0.2, 0) from the matched pairs and loses 0.6 / 25 * (3, 4) =
  // (0.072, 0.096) to the norm term, which leaves (0.128, -0.096).
  float cross_scale = gradient / (std::sqrt(a_squared) * std::sqrt(b_squared));

  forEachCosinePair(a, b, [&](uint32_t in_a, uint32_t in_b) {
    if (a.hasGradients()) {
      a.gradients[in_a] += b.activations[in_b] * cross_scale;
    }
    if (b.hasGradients()) {
      b.gradients[in_b] += a.activations[in_a] * cross_scale;
    }
  });
  // The norm terms run over all stored entries, matched or not, so they cannot be folded into the
  // walk above. They read activations only, so the order of the updates does not affect the values
  // used.
  if (a.hasGradients()) {
    addNormTerms(a, cosine * gradient / a_squared);
  }
  if (b.hasGradients()) {
    addNormTerms(b, cosine * gradient / b_squared);
  }
}

ar::ArchivePtr CosineSimilarity::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kCosineSimilarityType));
  return map;
}

void CosineSimilarity::summary(std::ostream& output, const ComputationList& inputs,
                               const Computation& computation) const {
  output << "CosineSimilarity(" << name() << "): " << inputs.at(0)->name() << ", "
         << inputs.at(1)->name() << " -> " << computation.name();
}

std::shared_ptr<Op> CosineSimilarity::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, kCosineSimilarityType);
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

template <class Archive>
void CosineSimilarity::save(Archive& archive) const {
  archive(cereal::base_class<Op>(this));
}

template <class Archive>
void CosineSimilarity::load(Archive& archive) {
  archive(cereal::base_class<Op>(this));
}

}  // namespace kestrin::vorn

// This name is what polymorphic cereal archives hold for the op; it has to stay as it is for them
// to load.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::CosineSimilarity, "kestrin::vorn::CosineSimilarity")
