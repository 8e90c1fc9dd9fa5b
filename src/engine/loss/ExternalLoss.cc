/*
 * Feeds gradients supplied by the caller into back-propagation, by copying one sample's
 * activations from one computation into the gradients of another. Batch sizes, lengths and density
 * are compared before the copy, which depends on them. The archive form holds just the two
 * computation names, and reading it back needs both in the map.
 */
#include "engine/loss/ExternalLoss.h"

#include <algorithm>
#include <stdexcept>

#include "utils/MapAt.h"

namespace kestrin::vorn {

namespace {

const std::string kExternalLossType = "external_loss";

const Loss::ArchiveReaders::Registration kExternalLossReader(kExternalLossType,
                                                             ExternalLoss::fromArchive);

}  // namespace

std::shared_ptr<ExternalLoss> ExternalLoss::fromArchive(const ar::Archive& archive,
                                                        const ComputationsByName& computations) {
  assertLossType(archive, kExternalLossType);
  ComputationPtr output = util::mapAt(computations, archive.getAs<std::string>("output"));
  ComputationPtr external_gradients =
      util::mapAt(computations, archive.getAs<std::string>("external_gradients"));
  return make(std::move(output), std::move(external_gradients));
}

void ExternalLoss::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  const Tensor& outputs = *_output->tensor();
  const Tensor& supplied = *_external_gradients->tensor();
  // Comes before getVector, so that an index within batch_size is valid for both tensors.
  if (batch_size != outputs.batchSize() || supplied.batchSize() != outputs.batchSize()) {
    throw std::invalid_argument("Mismatched batch size between outputs and external gradients.");
  }
  VornVector& output = _output->tensor()->getVector(index_in_batch);
  const VornVector& gradients = supplied.getVector(index_in_batch);
  if (output.len != gradients.len || output.isDense() != gradients.isDense()) {
    throw std::invalid_argument(
        "Expected size and sparsity of external gradient to match that of the "
        "output.");
  }
  // Entries pair up by position, not by neuron id: the third supplied value lands on the output's
  // third stored entry. The copy replaces what the slots held and keeps the sign, so the supplied
  // values must already be descent directions.
  std::copy_n(gradients.activations, gradients.len, output.gradients);
}

float ExternalLoss::loss(uint32_t index_in_batch) const {
  // A LossMetric over this loss therefore throws as soon as it records a sample.
  throw std::invalid_argument("Cannot compute loss for external loss function.");
}

ar::ArchivePtr ExternalLoss::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(kExternalLossType));
  map->set("output", ar::str(_output->name()));
  map->set("external_gradients", ar::str(_external_gradients->name()));
  return map;
}

}  // namespace kestrin::vorn
