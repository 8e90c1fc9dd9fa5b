/*
 * Builds metrics from name strings with fromMachMetricNames and checks their keys, their types,
 * the names and models that are refused, and the labels each metric reads. Small models made of
 * copy ops stand in for a trained one, so bucket scores equal the input and results can be worked
 * out by hand. The first label belongs to the loss and holds buckets; the second holds entity ids.
 * Metrics take their data from the model they were built from, so a forward pass with labels has
 * to come before recordBatch.
 */
#include "engine/metrics/mach/MachMetricNames.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/CopyOp.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/metrics/LossMetric.h"
#include "engine/metrics/MetricCollection.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/metrics/RecallAtK.h"
#include "engine/metrics/mach/MachPrecision.h"
#include "engine/metrics/mach/MachRecall.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn::metrics {
namespace {

using kestrin::testing::expectError;

constexpr uint32_t kBuckets = 4;
// The largest uint32_t value, so any id below it is a valid index into the id label.
constexpr uint32_t kIdDim = 4294967295U;

// Input -> copy -> bucket scores, a loss against the bucket labels and the
// entity ids as the second label.
std::shared_ptr<Model> machModel() {
  auto input = Input::make(kBuckets);
  auto output = testing::CopyOp::make(kBuckets)->apply({input});
  auto loss = BinaryCrossEntropy::make(output, Input::make(kBuckets));
  // No loss uses the id input, so it is passed as an extra label and comes after the bucket label
  // when a batch is given.
  return Model::make({input}, {output}, {loss}, {Input::make(kIdDim)},
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Entity e in bucket e alone.
dataset::mach::MachIndexPtr oneBucketEach() {
  return std::make_shared<dataset::mach::MachIndex>(
      dataset::mach::MachIndex::EntityToHashes{{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}}, kBuckets,
      1);
}

// A missing key makes at() throw. A metric of another type records a failure and yields 0, which
// differs from the k values expected below, instead of dereferencing null.
template <class Expected>
uint32_t kOf(const MetricMap& metrics, const std::string& key) {
  auto metric = std::dynamic_pointer_cast<Expected>(metrics.at(key));
  EXPECT_NE(metric, nullptr) << key;
  return metric ? metric->k() : 0;
}

TEST(FromMachMetricNames, ParsesEveryNameFormUnderThePrefix) {
  auto model = machModel();
  // Nothing is recorded here, so k may exceed the four buckets, as in precision@12.
  MetricMap metrics = fromMachMetricNames(
      *model, oneBucketEach(), 2,
      {"precision@12", "recall@2", "hash_precision@10", "hash_recall@3", "loss", "loss"}, "train_");
  // Six names give five entries, because both "loss" names map to the key "train_loss".
  EXPECT_EQ(metrics.size(), 5U);
  EXPECT_EQ(kOf<MachPrecision>(metrics, "train_precision@12"), 12U);
  EXPECT_EQ(kOf<MachRecall>(metrics, "train_recall@2"), 2U);
  EXPECT_EQ(kOf<PrecisionAtK>(metrics, "train_hash_precision@10"), 10U);
  EXPECT_EQ(kOf<RecallAtK>(metrics, "train_hash_recall@3"), 3U);
  EXPECT_NE(std::dynamic_pointer_cast<LossMetric>(metrics.at("train_loss")), nullptr);
}

TEST(FromMachMetricNames, RefusesEveryOtherName) {
  auto model = machModel();
  // These cover a zero k, a leading zero, a capital letter, trailing text, a missing k,
  // 4294967296, which is one past the uint32_t range, and two names that are not accepted here.
  for (const std::string name :
       {"precision@0", "precision@05", "Precision@1", "precision@1x", "hash_recall@0", "recall@",
        "precision@4294967296", "accuracy", "categorical_accuracy"}) {
    expectError<std::invalid_argument>(
        [&] {
          // A valid name comes first, so one bad name has to fail the whole call. The message
          // quotes the name without the "val_" prefix.
          fromMachMetricNames(*model, oneBucketEach(), 2, {"loss", name}, "val_");
        },
        "Invalid metric '" + name + "'. Please use precision@k, recall@k, or loss.");
  }
}

TEST(FromMachMetricNames, EntityMetricsReadTheIdsAndHashMetricsTheBuckets) {
  auto model = machModel();
  MetricMap metrics =
      fromMachMetricNames(*model, oneBucketEach(), 2, {"recall@1", "hash_recall@1"}, "val_");
  // Bucket 2 scores best; the bucket label is 2 but the id label is 3.
  std::vector<float> scores = {0.1F, 0.2F, 0.9F, 0.3F};
  std::vector<float> bucket_labels = {0, 0, 1, 0};
  // Were the entity metric to read the bucket label instead, its best entity 2 would match and
  // recall would be 1 rather than 0.
  std::vector<uint32_t> id = {3};
  std::vector<float> one = {1};
  model->forwardWithLabels(
      {Tensor::fromArray(nullptr, scores.data(), 1, kBuckets, kBuckets, false)},
      {Tensor::fromArray(nullptr, bucket_labels.data(), 1, kBuckets, kBuckets, false),
       Tensor::fromArray(id.data(), one.data(), 1, kIdDim, 1, false)},
      false);
  // Recording is handed no tensors, so the scores and labels must already be in the model.
  MetricCollection(metrics).recordBatch(1);
  EXPECT_FLOAT_EQ(metrics.at("val_hash_recall@1")->value(), 1.0F);
  EXPECT_FLOAT_EQ(metrics.at("val_recall@1")->value(), 0.0F);
}

// Two labels, but two outputs and two losses.
std::shared_ptr<Model> twoOutputModel() {
  // Each loss brings its own label, so the label count of two is right and the refusal has to come
  // from the outputs and losses. The copies are named by hand because a model refuses two ops of
  // one name.
  auto input = Input::make(kBuckets);
  auto first_op = testing::CopyOp::make(kBuckets);
  auto second_op = testing::CopyOp::make(kBuckets);
  first_op->setName("first");
  second_op->setName("second");
  auto first = first_op->apply({input});
  auto second = second_op->apply({input});
  return Model::make({input}, {first, second},
                     {BinaryCrossEntropy::make(first, Input::make(kBuckets)),
                      BinaryCrossEntropy::make(second, Input::make(kBuckets))},
                     {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// The output and loss counts fit, but with no extra label there is nothing to hold entity ids.
std::shared_ptr<Model> oneLabelModel() {
  auto input = Input::make(kBuckets);
  auto output = testing::CopyOp::make(kBuckets)->apply({input});
  return Model::make({input}, {output}, {BinaryCrossEntropy::make(output, Input::make(kBuckets))},
                     {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

TEST(FromMachMetricNames, NeedsOneOutputTwoLabelsAndOneLoss) {
  for (const auto& model : {twoOutputModel(), oneLabelModel()}) {
    // The name list is empty, so the error can come from the model's shape alone.
    expectError<std::invalid_argument>(
        [&] { fromMachMetricNames(*model, oneBucketEach(), 2, {}, "train_"); },
        "Expected model to have single input, two labels, and one loss.");
  }
}

}  // namespace
}  // namespace kestrin::vorn::metrics
