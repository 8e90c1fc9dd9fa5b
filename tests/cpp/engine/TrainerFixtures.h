#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FixedOp.h"
#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/metrics/Metric.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/train/LabeledDataset.h"
#include "engine/train/Trainer.h"

namespace kestrin::vorn::testing {

// The number of samples recorded since the last reset, so that a history
// shows exactly which batches a metric saw.
class SampleCount final : public metrics::Metric {
 public:
  void record(uint32_t) final { _count++; }
  void reset() final { _count = 0; }
  float value() const final { return static_cast<float>(_count.load()); }
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  std::atomic<uint32_t> _count = 0;
};

// Notes every hook it receives by name ("train_begin", "batch_end", ...,
// "before_update") and then runs `act`, so a test can act at a chosen point.
class Recorder final : public callbacks::Callback {
 public:
  using Action = std::function<void(const std::string& hook, Recorder& recorder)>;

  explicit Recorder(Action act = nullptr) : _act(std::move(act)) {}

  void onTrainBegin() final { note("train_begin"); }
  void onTrainEnd() final { note("train_end"); }
  void onEpochBegin() final { note("epoch_begin"); }
  void onEpochEnd() final { note("epoch_end"); }
  void onBatchBegin() final { note("batch_begin"); }
  void onBatchEnd() final { note("batch_end"); }
  void beforeUpdate() final { note("before_update"); }

  size_t count(const std::string& hook) const {
    return static_cast<size_t>(std::count(events.begin(), events.end(), hook));
  }

  // The number of values of a history series, 0 for a missing one.
  size_t seriesLength(const std::string& name) const {
    History history = getHistory();
    return history.contains(name) ? history.at(name).size() : 0;
  }

  void requestStop() const { getTrainState()->stop_training = true; }

  std::vector<std::string> events;

 private:
  void note(const std::string& hook) {
    events.push_back(hook);
    if (_act) {
      _act(hook, *this);
    }
  }

  Action _act;
};

// A parameter-free model over a FixedOp, whose records show what the trainer
// asked of it.
struct FixedModel {
  static constexpr uint32_t kDim = 4;

  FixedModel() {
    auto input = Input::make(kDim);
    auto output = op->apply({input});
    model = Model::make({input}, {output}, {BinaryCrossEntropy::make(output, Input::make(kDim))},
                        {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
  }

  std::shared_ptr<FixedOp> op = FixedOp::make(kDim, kDim);
  ModelPtr model;
};

// `num_batches` batches of `batch_size` zero vectors for a FixedModel.
inline LabeledDataset zeroBatches(size_t num_batches, size_t batch_size = 2) {
  LabeledDataset data;
  for (size_t b = 0; b < num_batches; b++) {
    data.first.push_back({Tensor::dense(batch_size, FixedModel::kDim)});
    data.second.push_back({Tensor::dense(batch_size, FixedModel::kDim)});
  }
  return data;
}

// Everything of a training call but its data, with the defaults tests use.
struct Call {
  uint32_t epochs = 1;
  float learning_rate = 0.1F;
  metrics::MetricMap train_metrics{};
  std::optional<LabeledDataset> validation_data{};
  metrics::MetricMap validation_metrics{};
  std::optional<uint32_t> steps_per_validation{};
  std::vector<callbacks::CallbackPtr> callbacks{};
  bool autotune_rehash_rebuild = false;
  bool verbose = false;
  std::optional<uint32_t> logging_interval{};
  DistributedCommPtr comm{};
};

inline History train(Trainer& trainer, const LabeledDataset& data, const Call& call) {
  return trainer.train(data, call.learning_rate, call.epochs, call.train_metrics,
                       call.validation_data, call.validation_metrics, call.steps_per_validation,
                       /* use_sparsity_in_validation= */ false, call.callbacks,
                       call.autotune_rehash_rebuild, call.verbose, call.logging_interval,
                       call.comm);
}

}  // namespace kestrin::vorn::testing
