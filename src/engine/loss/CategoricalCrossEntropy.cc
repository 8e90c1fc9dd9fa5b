/*
 * Scores an output against a label distribution, with the base class pairing the entries and
 * calling the two per-entry functions. The same type string is used to write the archive and to
 * register its reader.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/CategoricalCrossEntropy.h"

#include <algorithm>
#include <cmath>

namespace kestrin::vorn {

namespace {

const std::string kCategoricalCrossEntropyType = "categorical_cross_entropy";

const Loss::ArchiveReaders::Registration kCategoricalCrossEntropyReader(
    kCategoricalCrossEntropyType, CategoricalCrossEntropy::fromArchive);

}  // namespace

std::shared_ptr<CategoricalCrossEntropy> CategoricalCrossEntropy::make(ComputationPtr activations,
                                                                       ComputationPtr labels) {
  // The constructor is not public, so std::make_shared could not call it.
  return std::shared_ptr<CategoricalCrossEntropy>(
      new CategoricalCrossEntropy(std::move(activations), std::move(labels)));
}

std::shared_ptr<CategoricalCrossEntropy> CategoricalCrossEntropy::fromArchive(
    const ar::Archive& archive, const ComputationsByName& computations) {
  return fromArchiveAs<CategoricalCrossEntropy>(archive, computations,
                                                kCategoricalCrossEntropyType);
}

ar::ArchivePtr CategoricalCrossEntropy::toArchive() const {
  return archiveAs(kCategoricalCrossEntropyType);
}

float CategoricalCrossEntropy::singleLoss(float activation, float label) const {
  if (label == 0.0F) {
    return 0.0F;
  }
  // The floor keeps the logarithm finite: activation 0 with label 0.5 costs about 6.9.
  return -label * std::log(std::max(activation, 1e-6F));
}

float CategoricalCrossEntropy::singleGradient(float activation, float label,
                                              uint32_t batch_size) const {
  // Label 0 still yields a gradient, though no loss: activation 0.25 in a batch of 2 gives -0.125.
  return (label - activation) / static_cast<float>(batch_size);
}

}  // namespace kestrin::vorn

// Polymorphic cereal archives store this name, so changing it would make existing ones unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::CategoricalCrossEntropy,
                               "kestrin::vorn::nn::loss::CategoricalCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::ComparativeLoss,
                                     kestrin::vorn::CategoricalCrossEntropy)
