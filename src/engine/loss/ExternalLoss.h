#pragma once

#include <cstdint>
#include <memory>

#include "engine/loss/Loss.h"

namespace kestrin::vorn {

// Gradients computed outside the engine: the caller passes them, as the
// activations of `external_gradients`, where a label batch would go, and
// training copies each sample's vector into the output's gradients as it is
// (no division by the batch size). It has no loss value and no legacy form.
class ExternalLoss final : public Loss {
 public:
  ExternalLoss(ComputationPtr output, ComputationPtr external_gradients)
      : _output(std::move(output)), _external_gradients(std::move(external_gradients)) {}

  static std::shared_ptr<ExternalLoss> make(ComputationPtr output,
                                            ComputationPtr external_gradients) {
    return std::make_shared<ExternalLoss>(std::move(output), std::move(external_gradients));
  }

  static std::shared_ptr<ExternalLoss> fromArchive(const ar::Archive& archive,
                                                   const ComputationsByName& computations);

  // Refuses batches of different sizes, and a gradient vector whose length
  // or density differs from the output's, before writing anything.
  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;

  // Always refused.
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_external_gradients}; }

  ar::ArchivePtr toArchive() const final;

 private:
  ComputationPtr _output;
  ComputationPtr _external_gradients;
};

}  // namespace kestrin::vorn
