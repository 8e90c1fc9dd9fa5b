/*
 * Exercises training, cold start, single-batch training, evaluation and metric parsing on a Mach
 * backend built from small fixtures. The helpers fix the learning rate and the quiet options, so a
 * test states just the data, epochs, metrics and callbacks it cares about. What a call did is then
 * read from the backend: the ids in its Mach index, the model's step count, the balancing store
 * and the sampling index of the output layer. Order matters in these checks, because new ids are
 * indexed before a batch trains and stay indexed when the call fails later.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachFixtures.h"
#include "common/ExpectError.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "engine/TrainerFixtures.h"
#include "engine/metrics/RecallAtK.h"
#include "engine/metrics/mach/MachPrecision.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/MachNeuronIndex.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::build;
using testing::documents;
using testing::quiet;
using testing::smallModel;
using testing::target;
using vorn::testing::Recorder;

// Throws std::bad_variant_access when the backend answers with another kind of result, so the
// wrong kind fails the test.
vorn::History history(const BackendResult& result) { return std::get<vorn::History>(result); }

BackendResult train(PAXMach& backend, const DataSourcePtr& data, uint32_t epochs,
                    const std::vector<std::string>& metrics = {},
                    const DataSourcePtr& val_data = nullptr,
                    const std::vector<std::string>& val_metrics = {},
                    const std::vector<vorn::callbacks::CallbackPtr>& callbacks = {}) {
  return backend.train(data, 0.01F, epochs, metrics, val_data, val_metrics, callbacks, quiet(),
                       nullptr, {}, nullptr);
}

// Asks for the loss on both sides, so passing val_data is enough to get "val_loss" into the
// history.
BackendResult coldstart(PAXMach& backend, const DataSourcePtr& data, uint32_t epochs,
                        const std::optional<data::VariableLengthConfig>& variable_length,
                        const std::vector<vorn::callbacks::CallbackPtr>& callbacks = {},
                        const DataSourcePtr& val_data = nullptr) {
  return backend.coldstart(data, {"text"}, {}, variable_length, 0.01F, epochs, {"loss"}, val_data,
                           {"loss"}, callbacks, quiet(), nullptr, {}, nullptr);
}

// Looks at the last op in execution order, which has to be the fully connected output layer. The
// answer depends on the kind of neuron index its kernel holds now, so it can change during a
// backend's life.
bool usesMachSampling(const PAXMach& backend) {
  auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend.model()->opExecutionOrder().back());
  return std::dynamic_pointer_cast<vorn::MachNeuronIndex>(output->kernel()->neuronIndex()) !=
         nullptr;
}

TEST(PAXMachTraining, MetricNamesAreParsedAgainstTheBackendsIndex) {
  auto backend = build(target(100));
  // One name for each way to be refused: a k of zero, a leading zero, a capital letter and
  // characters after the number.
  for (const std::string name : {"precision@0", "precision@05", "Precision@1", "precision@1x"}) {
    expectError<std::invalid_argument>(
        [&] { backend.getMetrics({name}, "train_"); },
        "Invalid metric '" + name + "'. Please use precision@k, recall@k, or loss.");
    // Refused before any batch trains, with the data's ids indexed.
    expectError<std::invalid_argument>(
        [&] { train(backend, documents({1}), 1, {name}); },
        "Invalid metric '" + name + "'. Please use precision@k, recall@k, or loss.");
  }
  // Together these two lines place the refusal: after the data's id 1 was indexed, but before the
  // first step.
  EXPECT_EQ(backend.model()->trainSteps(), 0U);
  EXPECT_TRUE(backend.machIndex()->contains(1));

  // The prefix is put in front of the name to form the key. The 12 shows that k is read to its
  // last digit, and the "hash_" form yields the plain RecallAtK rather than a Mach metric.
  auto metrics = backend.getMetrics({"precision@12", "hash_recall@3"}, "train_");
  auto precision =
      std::dynamic_pointer_cast<vorn::metrics::MachPrecision>(metrics.at("train_precision@12"));
  ASSERT_TRUE(precision);
  EXPECT_EQ(precision->k(), 12U);
  auto recall =
      std::dynamic_pointer_cast<vorn::metrics::RecallAtK>(metrics.at("train_hash_recall@3"));
  ASSERT_TRUE(recall);
  EXPECT_EQ(recall->k(), 3U);
}

TEST(PAXMachTraining, TrainIndexesTheDataAndRecordsPrefixedMetrics) {
  ArgumentMap options = smallModel();
  options.set("mach_sampling_threshold", 1.0F);
  auto backend = build(target(100), options);
  // Checked up front, so that finding Mach sampling after the call proves the switch happened
  // inside train.
  ASSERT_FALSE(usesMachSampling(backend));

  auto result = history(train(backend, documents({3, 4, 5, 3}), 2, {"precision@1", "loss"},
                              documents({3, 4}), {"recall@1"}));
  // The data names id 3 twice, and a repeated id takes one entry: 3, 4, 5, 3 gives three entities.
  EXPECT_EQ(backend.machIndex()->numEntities(), 3U);
  // The switch ran on the grown index before training.
  EXPECT_TRUE(usesMachSampling(backend));
  for (const std::string key : {"train_precision@1", "train_loss", "val_recall@1"}) {
    ASSERT_TRUE(result.contains(key)) << key;
  }
  // One value per epoch, so two epochs leave two losses.
  EXPECT_EQ(result.at("train_loss").size(), 2U);
  EXPECT_GT(backend.model()->trainSteps(), 0U);
}

TEST(PAXMachTraining, ABadSpladeConfigFailsAfterTheIndexGrew) {
  // The configuration is read after the new ids got their buckets and the
  // balancing store its samples; nothing is rolled back.
  CallOptions bad_splade;
  // A deferred option throws when it is read, not when it is set. That makes the moment of reading
  // visible in what the backend has already changed.
  bad_splade.splade_config = CallOption<data::SpladeConfig>::deferred(
      []() -> std::optional<data::SpladeConfig> { throw std::invalid_argument("bad splade"); });
  const std::vector<std::function<void(PAXMach&)>> calls = {
      [&](PAXMach& backend) {
        backend.train(documents({1, 2}), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr,
                      bad_splade, nullptr);
      },
      [&](PAXMach& backend) {
        backend.coldstart(documents({1, 2}), {"text"}, {}, std::nullopt, 0.01F, 1, {}, nullptr, {},
                          {}, quiet(), nullptr, bad_splade, nullptr);
      }};
  for (const auto& call : calls) {
    auto backend = build(target(100));
    // Without this there would be no balancing store whose samples could be counted after the
    // failure.
    backend.enableRlhf(10, 5);
    expectError<std::invalid_argument>([&] { call(backend); }, "bad splade");
    EXPECT_TRUE(backend.machIndex()->contains(1));
    EXPECT_TRUE(backend.machIndex()->contains(2));
    EXPECT_EQ(backend.balancingSamples()->samples().size(), 2U);
    EXPECT_EQ(backend.model()->trainSteps(), 0U);
  }
}

TEST(PAXMachTraining, TrainingFeedsTheBalancingStoreOnceEngaged) {
  auto backend = build(target(100));
  auto data = documents({1, 2, 2, 3});
  train(backend, data, 1);
  backend.enableRlhf(10, 5);
  train(backend, data, 1);
  ASSERT_TRUE(backend.balancingSamples());
  const auto& samples = backend.balancingSamples()->samples();
  EXPECT_EQ(samples.size(), 3U);
  // Id 2 has two rows in the data. Had the run before enableRlhf been stored as well, there would
  // be four pairs here.
  EXPECT_EQ(samples.at(2).size(), 2U);
}

TEST(PAXMachTraining, TrainBatchGivesUnseenIdsBucketsBeforeTraining) {
  ArgumentMap options = smallModel();
  options.set("mach_sampling_threshold", 1.0F);
  auto backend = build(target(100), options);
  backend.trainBatch({{{"text", "a b"}, {"id", "7"}}, {{"text", "c"}, {"id", "8"}}}, 0.01F);
  EXPECT_TRUE(backend.machIndex()->contains(7));
  EXPECT_TRUE(backend.machIndex()->contains(8));
  EXPECT_TRUE(usesMachSampling(backend));
  // One trainBatch call is one step, whatever the number of rows.
  EXPECT_EQ(backend.model()->trainSteps(), 1U);

  // Known ids keep their buckets.
  auto buckets = backend.machIndex()->getHashes(7);
  backend.trainBatch({{{"text", "a"}, {"id", "7"}}}, 0.01F);
  EXPECT_EQ(backend.machIndex()->getHashes(7), buckets);
  // The second batch names a known id, so the count stays at the two ids of the first.
  EXPECT_EQ(backend.machIndex()->numEntities(), 2U);
}

TEST(PAXMachTraining, EvaluateAddsNoBucketsAndCountsUnknownDocumentsAsMisses) {
  auto backend = build(target(100));
  train(backend, documents({1, 2}), 1);
  auto result =
      history(backend.evaluate(documents({2, 1}), {"precision@1", "loss"}, false, false, {}, {}));
  EXPECT_TRUE(result.contains("val_precision@1"));
  EXPECT_TRUE(result.contains("val_loss"));
  // The single step comes from the training call; evaluation adds none.
  EXPECT_EQ(backend.model()->trainSteps(), 1U);

  // Held-out documents the index lacks: the rows run and can never be right.
  const std::vector<std::string> metrics = {"precision@1", "recall@1", "hash_precision@1", "loss"};
  auto unknown = history(backend.evaluate(documents({9, 10}), metrics, false, false, {}, {}));
  for (const std::string name : {"val_precision@1", "val_recall@1", "val_hash_precision@1"}) {
    // One evaluation gives one value per metric, here exactly zero because neither row's id is in
    // the index.
    EXPECT_EQ(unknown.at(name), std::vector<float>{0.0F}) << name;
  }
  EXPECT_TRUE(unknown.contains("val_loss"));
  // A known and an unknown id in one call, this time with the third argument true. The scores are
  // not looked at; the lines below check that id 9 still got no entry.
  history(backend.evaluate(documents({1, 9}), metrics, true, false, {}, {}));
  EXPECT_FALSE(backend.machIndex()->contains(9));
  EXPECT_EQ(backend.machIndex()->numEntities(), 2U);
  EXPECT_EQ(backend.model()->trainSteps(), 1U);
}

TEST(PAXMachTraining, ColdStartPassesOneEpochEachWithVariableLength) {
  struct Case {
    std::optional<data::VariableLengthConfig> variable_length;
    size_t passes;
    size_t epochs;
  };
  // With a length configuration, three epochs become three passes of one epoch each. Without one
  // they stay a single pass of three epochs. Both see three epoch ends.
  const std::vector<Case> cases = {
      {data::VariableLengthConfig(), 3, 3},
      {std::nullopt, 1, 3},
  };
  for (const Case& c : cases) {
    auto backend = build(target(100));
    auto recorder = std::make_shared<Recorder>();
    auto data = documents({1, 2, 3});
    auto result =
        history(coldstart(backend, data, 3, c.variable_length, {recorder}, documents({2, 1})));
    EXPECT_EQ(recorder->count("train_begin"), c.passes);
    EXPECT_EQ(recorder->count("epoch_end"), c.epochs);
    // The last pass's own history, validated at every epoch's end.
    EXPECT_EQ(result.at("train_loss").size(), c.epochs / c.passes);
    EXPECT_EQ(result.at("val_loss").size(), c.epochs / c.passes);
    EXPECT_EQ(backend.machIndex()->numEntities(), 3U);
    // The source is back at its start.
    EXPECT_EQ(data->nextLine(), "text,id");
  }
}

TEST(PAXMachTraining, AStopDuringAColdStartPassEndsTheCallAfterIt) {
  auto backend = build(target(100));
  // Asks for a stop at the end of each batch, so the request is already made during the first
  // pass.
  auto stopper = std::make_shared<Recorder>([](const std::string& hook, Recorder& recorder) {
    if (hook == "batch_end") {
      recorder.requestStop();
    }
  });
  auto data = documents({1, 2, 3});
  coldstart(backend, data, 3, data::VariableLengthConfig(), {stopper});
  // Three epochs with variable length would be three passes; the stop leaves the first as the last
  // one begun.
  EXPECT_EQ(stopper->count("train_begin"), 1U);
  // Ending early must still rewind the source, or a later reader would start in the middle of the
  // data.
  EXPECT_EQ(data->nextLine(), "text,id");
}

TEST(PAXMachTraining, ColdStartWithoutEpochsReturnsAnEmptyHistory) {
  auto backend = build(target(100));
  auto result = history(coldstart(backend, documents({1, 2}), 0, data::VariableLengthConfig()));
  EXPECT_TRUE(result.empty());
  // The ids are indexed all the same.
  EXPECT_EQ(backend.machIndex()->numEntities(), 2U);
  EXPECT_EQ(backend.model()->trainSteps(), 0U);
}

}  // namespace
}  // namespace kestrin::automl::pax
