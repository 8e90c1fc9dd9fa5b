/*
 * Scores each output entry as a separate yes/no prediction. The base class walks the entries and
 * calls the two per-entry functions here; the rest builds the loss, archives it under its type
 * string and registers the reader for that string.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/BinaryCrossEntropy.h"

#include <algorithm>
#include <cmath>

namespace kestrin::vorn {

namespace {

const std::string kBinaryCrossEntropyType = "binary_cross_entropy";

// Must stay below the type string: namespace-scope objects of one source file are initialised in
// the order of their definitions.
const Loss::ArchiveReaders::Registration kBinaryCrossEntropyReader(kBinaryCrossEntropyType,
                                                                   BinaryCrossEntropy::fromArchive);

}  // namespace

std::shared_ptr<BinaryCrossEntropy> BinaryCrossEntropy::make(ComputationPtr activations,
                                                             ComputationPtr labels) {
  return std::shared_ptr<BinaryCrossEntropy>(
      new BinaryCrossEntropy(std::move(activations), std::move(labels)));
}

std::shared_ptr<BinaryCrossEntropy> BinaryCrossEntropy::fromArchive(
    const ar::Archive& archive, const ComputationsByName& computations) {
  return fromArchiveAs<BinaryCrossEntropy>(archive, computations, kBinaryCrossEntropyType);
}

ar::ArchivePtr BinaryCrossEntropy::toArchive() const { return archiveAs(kBinaryCrossEntropyType); }

float BinaryCrossEntropy::singleLoss(float activation, float label) const {
  // Clamping both ends keeps both logarithms finite: activation 0 with label 1 costs -log(1e-6),
  // about 13.8, instead of infinity.
  float clamped = activation < 1e-6F ? 1e-6F : std::min(activation, 0.999999F);
  return (label - 1.0F) * std::log(1.0F - clamped) - label * std::log(clamped);
}

float BinaryCrossEntropy::singleGradient(float activation, float label, uint32_t batch_size) const {
  return (label - activation) / static_cast<float>(batch_size);
}

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::BinaryCrossEntropy,
                               "kestrin::vorn::nn::loss::BinaryCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::ComparativeLoss,
                                     kestrin::vorn::BinaryCrossEntropy)
