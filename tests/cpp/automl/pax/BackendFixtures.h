/*
 * Supplies the small pieces that backend tests share: input options, a backend that does no work,
 * a model with two outputs and training options that print nothing. The pieces keep no shared
 * state, so they can be used alone or in any order. The functions are inline because several test
 * sources may include the header in one program.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "automl/pax/PAXBackend.h"
#include "automl/pax/TrainOptions.h"
#include "automl/types/TabularOptions.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl::pax::testing {

// Hashed tabular features in a small range, so the models stay small.
inline TabularOptions smallInput() {
  TabularOptions options;
  options.feature_hash_range = 1000;
  return options;
}

// Provides exactly the operations every backend must, doing nothing.
class MinimalBackend : public PAXBackend {
 public:
  BackendResult train(const DataSourcePtr&, float, uint32_t, const std::vector<std::string>&,
                      const DataSourcePtr&, const std::vector<std::string>&,
                      const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions,
                      const vorn::DistributedCommPtr&, const CallOptions&,
                      const vorn::InterruptCheck&) override {
    // A value-initialised result, so a test can tell only that the call was made and returned.
    return {};
  }
  BackendResult evaluate(const DataSourcePtr&, const std::vector<std::string>&, bool, bool,
                         const CallOptions&, const vorn::InterruptCheck&) override {
    return {};
  }
  BackendResult predict(const MapInput&, bool, bool, std::optional<uint32_t>,
                        const CallOptions&) override {
    return {};
  }
  BackendResult predictBatch(const MapInputBatch&, bool, bool, std::optional<uint32_t>,
                             const CallOptions&) override {
    return {};
  }
  // The archive and the model are both null, so a test must not dereference what this backend
  // hands out.
  ar::ArchivePtr toArchive(bool) const override { return nullptr; }
  vorn::ModelPtr model() const override { return nullptr; }
};

// Two dense softmax outputs of `width` over one input of `input_dim`.
inline vorn::ModelPtr twoOutputModel(uint32_t input_dim, uint32_t width) {
  auto input = vorn::Input::make(input_dim);
  vorn::ComputationList outputs;
  std::vector<vorn::LossPtr> losses;
  for (int i = 0; i < 2; i++) {
    // Both layers are applied to the same input node, which makes them siblings rather than a
    // chain.
    outputs.push_back(
        vorn::FullyConnected::make(width, input_dim, 1.0, "softmax", nullptr, true, 4, 100)
            ->apply(input));
    // Each loss gets a label input of its own, as wide as the output; losses[i] belongs to
    // outputs[i].
    losses.push_back(vorn::CategoricalCrossEntropy::make(outputs.back(), vorn::Input::make(width)));
  }
  return vorn::Model::make({input}, outputs, losses, {}, vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

// Training options that print nothing, in batches of `batch_size` if given.
inline TrainOptions quietTrainOptions(std::optional<size_t> batch_size = std::nullopt) {
  TrainOptions options;
  options.verbose = false;
  // Without an argument this stays nullopt, which leaves the batch size unset.
  options.batch_size = batch_size;
  return options;
}

}  // namespace kestrin::automl::pax::testing
