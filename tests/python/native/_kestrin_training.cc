// Test-only module: trains a small engine model with a trainer built from
// Python, handing it Python callbacks and communication objects, so the
// objects of `vorn.train` can be driven without a front end.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/train/Trainer.h"
#include "utils/random/Random.h"

namespace py = pybind11;
namespace vorn = kestrin::vorn;

namespace {

constexpr uint32_t kInputDim = 8;
constexpr uint32_t kClasses = 4;

// Dense inputs through one linear embedding into a softmax over the classes.
vorn::ModelPtr makeModel() {
  auto input = vorn::Input::make(kInputDim);
  auto output = vorn::Embedding::make(kClasses, kInputDim, "linear", true)->apply(input);
  return vorn::Model::make(
      {input}, {output}, {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(kClasses))},
      {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Uniform features in [0, 1); a sample's class is its largest feature among
// the first kClasses, so the model can learn it.
vorn::LabeledDataset makeData(uint32_t seed, uint32_t num_batches, uint32_t batch_size) {
  std::mt19937 engine(seed);
  vorn::LabeledDataset data;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<float> features(batch_size * kInputDim);
    std::vector<float> labels(batch_size * kClasses, 0.0F);
    for (uint32_t row = 0; row < batch_size; row++) {
      float* x = features.data() + row * kInputDim;
      for (uint32_t i = 0; i < kInputDim; i++) {
        x[i] = kestrin::random::uniformReal<float>(engine, 0.0F, 1.0F);
      }
      labels[row * kClasses + (std::max_element(x, x + kClasses) - x)] = 1.0F;
    }
    data.first.push_back({vorn::Tensor::fromArray(nullptr, features.data(), batch_size, kInputDim,
                                                  kInputDim, true)});
    data.second.push_back(
        {vorn::Tensor::fromArray(nullptr, labels.data(), batch_size, kClasses, kClasses, false)});
  }
  return data;
}

// Sends this process SIGINT at the end of one batch, as a Ctrl-C would while
// native code runs; nothing Python runs before the trainer's interrupt check.
class SigintAfterBatch final : public vorn::callbacks::Callback {
 public:
  explicit SigintAfterBatch(uint32_t batch) : _remaining(batch) {}

  void onBatchEnd() final {
    if (--_remaining == 0) {
      std::raise(SIGINT);
    }
  }

 private:
  uint32_t _remaining;
};

// Trains with the training metric "loss" (history "train_loss") and, with
// `validate`, a validation pass per epoch (history "val_categorical_accuracy").
vorn::History train(vorn::Trainer& trainer, uint32_t epochs, float learning_rate,
                    std::vector<vorn::callbacks::CallbackPtr> callbacks,
                    std::optional<vorn::DistributedCommPtr> comm, uint32_t data_seed,
                    uint32_t num_batches, uint32_t batch_size, bool validate,
                    std::optional<uint32_t> sigint_after_batch, bool release_gil) {
  vorn::LabeledDataset data = makeData(data_seed, num_batches, batch_size);
  std::optional<vorn::LabeledDataset> validation;
  if (validate) {
    validation = makeData(data_seed + 1, 2, batch_size);
  }
  if (sigint_after_batch) {
    callbacks.push_back(std::make_shared<SigintAfterBatch>(*sigint_after_batch));
  }
  std::optional<py::gil_scoped_release> released;
  if (release_gil) {
    released.emplace();
  }
  return trainer.trainWithMetricNames(data, learning_rate, epochs, {"loss"}, validation,
                                      {"categorical_accuracy"}, std::nullopt, false, callbacks,
                                      false, false, std::nullopt, comm.value_or(nullptr));
}

}  // namespace

PYBIND11_MODULE(_kestrin_training, module) {
  // The Model, Trainer, callback and communication classes these take.
  py::module_::import("_kestrin");

  module.def("make_model", &makeModel);
  module.def("train", &train, py::arg("trainer"), py::kw_only(), py::arg("epochs") = 1,
             py::arg("learning_rate") = 0.01, py::arg("callbacks") = py::list(),
             py::arg("comm") = py::none(), py::arg("data_seed") = 0, py::arg("num_batches") = 4,
             py::arg("batch_size") = 8, py::arg("validate") = false,
             py::arg("sigint_after_batch") = py::none(), py::arg("release_gil") = true);
}
