#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/TrainerFixtures.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/MetricNames.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/rca/InputGradients.h"
#include "engine/train/Trainer.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {
namespace {

// Passes of the model's own run by the data-parallel exchange or by a
// callback before an update, as a program that predicts, evaluates or
// explains mid-training runs them.
using Pass = std::function<void(const ModelPtr& model, const LabeledDataset& data)>;

class PassingComm final : public DistributedComm {
 public:
  PassingComm(Pass pass, const LabeledDataset& data) : _pass(std::move(pass)), _data(data) {}

  void communicate(const ModelPtr& model) final { _pass(model, _data); }
  uint64_t min_num_batches(uint64_t num_batches) final { return num_batches; }
  metrics::MetricValues broadcast_metrics(const metrics::MetricValues& values) final {
    return values;
  }

 private:
  Pass _pass;
  const LabeledDataset& _data;
};

// A sparse-input hidden layer and a sampled output that takes the labels
// among its active neurons, so a pass that marked neurons would change the
// update too.
ModelPtr sampledClassifier() {
  set_seed(11);
  auto x = Input::make(60);
  auto hidden = FullyConnected::make(32, 60, 1.0F, "relu", nullptr, true, 4, 9)->apply(x);
  auto y = FullyConnected::make(40, 32, 0.25F, "softmax", nullptr, true, 4, 9)->apply(hidden);
  return Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(40))}, {},
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Rows of three ids below 60 whose label is the first id below 40.
LabeledDataset sampledBatches(size_t num_batches, uint32_t batch_size) {
  std::mt19937 generator(3);
  LabeledDataset data;
  for (size_t b = 0; b < num_batches; b++) {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> labels;
    for (uint32_t row = 0; row < batch_size; row++) {
      const uint32_t first = random::uniformInt<uint32_t>(generator, 0, 39);
      ids.insert(ids.end(), {first, 40 + first % 20, (first * 7) % 60});
      labels.push_back(first);
    }
    const std::vector<float> ones(ids.size(), 1.0F);
    data.first.push_back({Tensor::fromArray(ids.data(), ones.data(), batch_size, 60, 3, false)});
    data.second.push_back(
        {Tensor::fromArray(labels.data(), ones.data(), batch_size, 40, 1, false)});
  }
  return data;
}

// Shared gradients are summed with atomic adds, whose order (and so last
// bits) two models would not share on several threads.
class SerialSamples {
 public:
  SerialSamples() : _threads(omp_get_max_threads()) { omp_set_num_threads(1); }
  SerialSamples(const SerialSamples&) = delete;
  SerialSamples& operator=(const SerialSamples&) = delete;
  ~SerialSamples() { omp_set_num_threads(_threads); }

 private:
  int _threads;
};

struct Trained {
  std::vector<float> accuracy;
  std::vector<float> parameters;
};

// Trains a fresh model two epochs with `pass` run from `hook` before every
// update ("communicate", "before_update", or none for an empty pass).
Trained trainWith(const LabeledDataset& data, const std::string& hook, const Pass& pass) {
  ModelPtr model = sampledClassifier();
  Trainer trainer(model, std::nullopt, 1, nullptr);
  testing::Call call{
      .epochs = 2,
      .train_metrics = metrics::fromMetricNames(model, {"categorical_accuracy"}, "train_")};
  if (hook == "communicate") {
    call.comm = std::make_shared<PassingComm>(pass, data);
  } else if (hook == "before_update") {
    call.callbacks.push_back(std::make_shared<testing::Recorder>(
        [&](const std::string& name, testing::Recorder& recorder) {
          if (name == "before_update") {
            pass(recorder.getModel(), data);
          }
        }));
  }
  History history = testing::train(trainer, data, call);
  return {history.at("train_categorical_accuracy"), model->getFlattenedParameters()};
}

TensorList firstRow(const TensorList& batch) {
  const VornVector& row = batch.at(0)->getVector(0);
  return {Tensor::fromArray(row.active_neurons, row.activations, 1, batch.at(0)->dim(), row.len,
                            false)};
}

TEST(TrainerInnerPasses, LeaveTheBatchsMetricsAndItsUpdateAsTheyWere) {
  SerialSamples serial;
  const std::vector<std::pair<std::string, Pass>> passes = {
      {"dense forward of one row",
       [](const ModelPtr& model, const LabeledDataset& data) {
         model->forward(firstRow(data.first.at(1)), /* use_sparsity= */ false);
       }},
      {"sparse forward of a whole batch",
       [](const ModelPtr& model, const LabeledDataset& data) {
         model->forward(data.first.at(1), /* use_sparsity= */ true);
       }},
      {"validation",
       [](const ModelPtr& model, const LabeledDataset& data) {
         Trainer(model, std::nullopt, 1, nullptr)
             .validate(data, metrics::fromMetricNames(model, {"categorical_accuracy"}, "val_"),
                       /* use_sparsity_in_validation= */ true, /* verbose= */ false);
       }},
      {"explanation",
       [](const ModelPtr& model, const LabeledDataset& data) {
         rca::explainPrediction(model, firstRow(data.first.at(1)));
       }},
  };
  // A batch of one row is the size a prediction or an explanation runs at.
  for (const uint32_t batch_size : {1U, 4U}) {
    const LabeledDataset data = sampledBatches(6, batch_size);
    const Trained plain = trainWith(data, "none", nullptr);
    for (const auto& [name, pass] : passes) {
      for (const std::string hook : {"communicate", "before_update"}) {
        SCOPED_TRACE(name + " from " + hook + ", batches of " + std::to_string(batch_size));
        const Trained passed = trainWith(data, hook, pass);
        EXPECT_EQ(passed.accuracy, plain.accuracy);
        EXPECT_EQ(passed.parameters, plain.parameters);
      }
    }
  }
}

TEST(TrainerInnerPasses, ASparsityChangedBeforeAnUpdateSizesTheNextBatch) {
  ModelPtr model = sampledClassifier();
  auto output = std::dynamic_pointer_cast<FullyConnected>(model->ops().back());
  ASSERT_TRUE(output);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  auto widens = std::make_shared<testing::Recorder>(
      [&](const std::string& hook, testing::Recorder& recorder) {
        if (hook == "before_update" && recorder.count("before_update") == 1) {
          output->setSparsity(0.5F, /* rebuild_hash_tables= */ false,
                              /* experimental_autotune= */ false);
        }
      });
  testing::train(trainer, sampledBatches(3, 4), {.callbacks = {widens}});
  // 20 of the 40 neurons, where the first batch had 10.
  const TensorPtr& outputs = model->outputs().front()->tensor();
  for (size_t row = 0; row < outputs->batchSize(); row++) {
    EXPECT_EQ(outputs->getVector(row).len, 20U);
  }
}

}  // namespace
}  // namespace kestrin::vorn
