/*
 * Checks the metrics that score a model's outputs against its labels, the collection that runs
 * them, and the parser that builds them from names. Most tests put hand-made batches into input
 * computations, make a metric over them, record the batch through a collection and compare the
 * value with a fraction worked out by hand. Metrics read the tensors their computations hold at
 * the time of recording and accumulate until they are reset. A stub with a fixed value stands in
 * where only the collection's text and history matter. The last tests build metrics from a small
 * model and record a batch it has run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/mach/MachIndex.h"
#include "engine/CopyOp.h"
#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/metrics/CategoricalAccuracy.h"
#include "engine/metrics/FMeasure.h"
#include "engine/metrics/LossMetric.h"
#include "engine/metrics/MetricCollection.h"
#include "engine/metrics/MetricNames.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/metrics/RecallAtK.h"
#include "engine/metrics/mach/MachPrecision.h"
#include "engine/metrics/mach/MachRecall.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn::metrics {
namespace {

using kestrin::testing::expectError;

constexpr uint32_t kDim = 10;

// A computation holding one batch of `vectors`, all dense or all sparse.
ComputationPtr holding(std::vector<VornVector> vectors, uint32_t dim = kDim) {
  // The input serves only as a holder: its tensor is set directly, so no model has to run before a
  // metric can read it.
  auto computation = Input::make(dim);
  computation->setTensor(Tensor::convert(VornBatch(std::move(vectors)), dim));
  return computation;
}

VornVector sparse(const std::vector<uint32_t>& ids, const std::vector<float>& values) {
  return VornVector::makeSparseVector(ids, values);
}

VornVector dense(const std::vector<float>& values) { return VornVector::makeDenseVector(values); }

// Records every sample of the computations' batch into `metric`.
float recordAll(const MetricPtr& metric, uint32_t batch_size) {
  // Recording goes through a collection, as it does for a model's metrics. The metric keeps its
  // counts between calls, so each expectation here passes a new one. A batch size below the number
  // of samples held records just the first ones.
  MetricCollection collection({{"metric", metric}});
  collection.recordBatch(batch_size);
  return metric->value();
}

TEST(Metrics, FreshMetricsAndTheirOrdering) {
  auto out = holding({dense(std::vector<float>(kDim, 0))});
  auto labels = holding({dense(std::vector<float>(kDim, 0))});
  auto index = dataset::mach::MachIndex::make(kDim, 1, 5);
  auto loss = BinaryCrossEntropy::make(out, labels);

  for (const MetricPtr& ratio : std::vector<MetricPtr>{
           CategoricalAccuracy::make(out, labels), PrecisionAtK::make(out, labels, 2),
           RecallAtK::make(out, labels, 2), MachPrecision::make(index, 2, out, labels, 2),
           MachRecall::make(index, 2, out, labels, 2)}) {
    // With nothing recorded these ratios report 0 rather than 0/0. The F-measure and the loss
    // below report NaN in the same state.
    EXPECT_EQ(ratio->value(), 0);
    EXPECT_EQ(ratio->worst(), 0);
    EXPECT_TRUE(ratio->betterThan(0.6F, 0.5F));
    // The comparison is strict, so an equal score does not count as an improvement.
    EXPECT_FALSE(ratio->betterThan(0.5F, 0.5F));
  }

  auto f_measure = FMeasure::make(out, labels, 0.5F, 1);
  EXPECT_TRUE(std::isnan(f_measure->value()));
  EXPECT_EQ(f_measure->worst(), 0);

  auto loss_metric = LossMetric::make(loss);
  EXPECT_TRUE(std::isnan(loss_metric->value()));
  // Lower is better for a loss, so its worst value is the largest float and any smaller loss beats
  // it.
  EXPECT_EQ(loss_metric->worst(), std::numeric_limits<float>::max());
  EXPECT_TRUE(loss_metric->betterThan(0.1F, 0.2F));
  EXPECT_FALSE(loss_metric->betterThan(0.2F, 0.2F));
}

TEST(Metrics, TopKMetricsCountHitsPerSample) {
  // Sample 0: three active neurons, all labels. Sample 1: the top two of
  // four are 7 and, by the tie on 0.5 going to the larger id, 3; only 3 is
  // a label. Sample 2 has no positive label.
  auto out = holding({sparse({1, 2, 3}, {0.9F, 0.8F, 0.7F}),
                      sparse({2, 3, 7, 9}, {0.5F, 0.5F, 0.9F, 0.1F}), sparse({4}, {1})});
  auto labels =
      holding({sparse({1, 2, 3}, {1, 1, 1}), sparse({2, 3, 9}, {0, 1, 1}), sparse({4}, {0})});

  auto precision_at_5 = PrecisionAtK::make(out, labels, 5);
  MetricCollection first({{"p", precision_at_5}});
  // Only sample 0 is recorded. Its three active neurons are all hits, but the divisor is k and not
  // the number of active neurons: 3 / 5 = 0.6.
  first.recordBatch(1);
  EXPECT_FLOAT_EQ(precision_at_5->value(), 0.6F);

  // Over all three samples: hits 3 + 1 + 0 out of 2 per sample, and out of
  // the 3 + 2 + 0 positive labels.
  EXPECT_FLOAT_EQ(recordAll(PrecisionAtK::make(out, labels, 2), 3), 3.0F / 6);
  // With k = 2, sample 0 can find only two of its three labels and sample 1 finds neuron 3 alone,
  // which makes 3 hits. Precision divides them by 2 x 3 places, recall by the 5 positive labels.
  EXPECT_FLOAT_EQ(recordAll(RecallAtK::make(out, labels, 2), 3), 3.0F / 5);
  EXPECT_FLOAT_EQ(recordAll(RecallAtK::make(out, labels, 2), 1), 2.0F / 3);
}

TEST(Metrics, RecallWithoutPositiveLabelsStaysZero) {
  auto out = holding({sparse({1}, {1}), sparse({2}, {1})});
  // One sample's label has the value 0 and the other has no labels at all, so the divisor of the
  // recall is 0 and the value must still be 0, not NaN.
  auto labels = holding({sparse({1}, {0}), sparse({}, {})});
  auto recall = RecallAtK::make(out, labels, 1);
  EXPECT_EQ(recordAll(recall, 2), 0);
}

TEST(Metrics, CategoricalAccuracyTakesTheFirstMaximum) {
  auto out = holding({dense({0.1F, 0.7F, 0.7F, 0, 0, 0, 0, 0, 0, 0}),
                      dense({0.1F, 0.7F, 0.7F, 0, 0, 0, 0, 0, 0, 0}),
                      dense({0.9F, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  // The first two outputs tie on neurons 1 and 2, and neuron 1 is taken: a hit for the first label
  // and a miss for the second. The third predicts neuron 0, which is listed in the labels but with
  // the value 0, so it is no hit.
  auto labels = holding({sparse({1}, {1}), sparse({2}, {1}), sparse({0}, {0})});
  EXPECT_FLOAT_EQ(recordAll(CategoricalAccuracy::make(out, labels), 3), 1.0F / 3);

  // Dense labels hold every position.
  auto dense_labels = holding({dense({0, 1, 0, 0, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(recordAll(CategoricalAccuracy::make(out, dense_labels), 1), 1);
}

TEST(Metrics, FMeasureThresholdsThePrediction) {
  // Sample 0: nothing reaches 0.9, so 5 alone is predicted and is a label;
  // 6 is missed. Sample 1: 1 and 2 reach the threshold, 2 is a label.
  auto out = holding({sparse({4, 5}, {0.2F, 0.5F}), sparse({1, 2, 3}, {0.95F, 0.9F, 0.1F})});
  // The threshold is inclusive: neuron 2 of sample 1 has exactly 0.9 and is predicted.
  auto labels = holding({sparse({5, 6}, {1, 1}), sparse({2}, {1})});
  // tp 2, fp 1, fn 1: precision and recall 2/3.
  EXPECT_FLOAT_EQ(recordAll(FMeasure::make(out, labels, 0.9F, 1), 2), 2.0F / 3);
  // Sample 0 alone, beta 2: precision 1 and recall 1/2.
  EXPECT_FLOAT_EQ(recordAll(FMeasure::make(out, labels, 0.9F, 2), 1), 5 * 0.5F / (4 + 0.5F));

  // Computed in single precision: tp 1, fp 0, fn 4 gives 2 x 0.2f / 1.2f,
  // which double precision would round to 0.333333343 instead.
  auto one_predicted = holding({dense({0.9F, 0.1F, 0.1F, 0.1F, 0.1F, 0, 0, 0, 0, 0})});
  // Only neuron 0 reaches the threshold of 0.5, so one label is found and four are missed:
  // precision 1 and recall 0.2.
  auto five_labels = holding({sparse({0, 1, 2, 3, 4}, {1, 1, 1, 1, 1})});
  // The two candidate results are neighbouring floats, which a comparison with tolerance would
  // accept alike, so this one is exact.
  EXPECT_EQ(recordAll(FMeasure::make(one_predicted, five_labels, 0.5F, 1), 1), 0.333333313F);

  // No positive label and no true positive: 0/0 recall.
  auto unlabelled = holding({sparse({3}, {0})});
  // Neuron 3 is predicted but its label is 0, giving tp 0, fp 1 and fn 0. The undefined recall
  // makes the whole value NaN instead of 0.
  EXPECT_TRUE(
      std::isnan(recordAll(FMeasure::make(holding({sparse({3}, {1})}), unlabelled, 0.5F, 1), 1)));
}

TEST(Metrics, MachMetricsJudgeTheDecodedEntities) {
  // Each entity sits in the one bucket that shares its number, so the decoded entities can be read
  // straight off the activations.
  dataset::mach::MachIndex::EntityToHashes buckets{{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}};
  auto index = std::make_shared<dataset::mach::MachIndex>(buckets, 4, 1);
  // The two strongest buckets decode to entities 0 and 2.
  auto out = holding({dense({0.9F, 0.1F, 0.8F, 0})}, 4);
  auto labels = holding({sparse({2, 3, 1}, {1, 1, 1})}, 4);
  // Of the decoded entities 0 and 2 only 2 is among the labels: one hit out of k = 2 for
  // precision, and out of three labelled entities for recall.
  EXPECT_FLOAT_EQ(recordAll(MachPrecision::make(index, 2, out, labels, 2), 1), 0.5F);
  EXPECT_FLOAT_EQ(recordAll(MachRecall::make(index, 2, out, labels, 2), 1), 1.0F / 3);
}

TEST(Metrics, LossMetricAveragesTheSampleLosses) {
  auto out = holding({dense({0.5F, 0.5F}), dense({0.25F, 0.75F})}, 2);
  auto labels = holding({dense({1, 0}), dense({0, 1})}, 2);
  auto loss = BinaryCrossEntropy::make(out, labels);
  // The expected value is the plain mean of the loss's own sample values, so this pins the
  // averaging and not the cross entropy formula.
  float expected = (loss->loss(0) + loss->loss(1)) / 2;
  auto metric = LossMetric::make(loss);
  EXPECT_FLOAT_EQ(recordAll(metric, 2), expected);
  metric->reset();
  // Reset returns the metric to its fresh state, in which an average over no samples is NaN.
  EXPECT_TRUE(std::isnan(metric->value()));
}

TEST(Metrics, RecordingAcrossThreadsLosesNoSample) {
  constexpr uint32_t kSamples = 20000;
  std::vector<VornVector> outputs;
  std::vector<VornVector> labels;
  for (uint32_t i = 0; i < kSamples; i++) {
    outputs.push_back(sparse({i % kDim}, {1}));
    // Samples 0, 4, 8 and so on are labelled with the neuron they predict and the rest with the
    // next one, wrapping from 9 to 0, so a quarter are hits.
    labels.push_back(sparse({i % 4 == 0 ? i % kDim : (i + 1) % kDim}, {1}));
  }
  auto out = holding(std::move(outputs));
  auto label_batch = holding(std::move(labels));
  auto accuracy = CategoricalAccuracy::make(out, label_batch);
  auto loss = LossMetric::make(BinaryCrossEntropy::make(out, label_batch));
  MetricCollection collection({{"accuracy", accuracy}, {"loss", loss}});
  collection.recordBatch(kSamples);
  // The second pass adds to the first, for 40000 samples in all. A single lost hit would turn 0.25
  // into 0.249975, far outside the tolerance of the comparison below.
  collection.recordBatch(kSamples);
  EXPECT_FLOAT_EQ(accuracy->value(), 0.25F);
  auto reference = BinaryCrossEntropy::make(out, label_batch);
  // Every fourth sample (from 0) is a hit and the others misses alike. The
  // sum of 40000 such losses is past where a float sum drifts by 1e-4.
  float expected = (reference->loss(0) + 3 * reference->loss(1)) / 4;
  // The tolerance is one part in a million, so a drift of 1e-4 in the running sum would fail here.
  EXPECT_NEAR(loss->value(), expected, expected * 1e-6);
}

TEST(Metrics, RecordingFailuresSurfaceAfterTheLoop) {
  auto out = holding({sparse({1}, {1}), sparse({2}, {1}), sparse({3}, {1})});
  auto short_labels = holding({sparse({1}, {1})});
  for (const MetricPtr& metric :
       std::vector<MetricPtr>{PrecisionAtK::make(out, short_labels, 1),
                              LossMetric::make(BinaryCrossEntropy::make(out, short_labels))}) {
    MetricCollection collection({{"m", metric}});
    // The outputs hold 3 samples and the labels only 1, so sample 0 can be recorded and sample 1
    // is the first without a label. The error must reach the caller of recordBatch.
    expectError<std::out_of_range>([&] { collection.recordBatch(2); },
                                   "Cannot record a metric for sample 1 of a batch of 1 samples.");
  }

  auto empty_output = holding({sparse({}, {}), sparse({}, {})});
  // A batch size of 1 stays within both batches, so the failure comes from the output having no
  // activation to take a maximum of.
  MetricCollection accuracy({{"a", CategoricalAccuracy::make(empty_output, short_labels)}});
  EXPECT_THROW(accuracy.recordBatch(1), std::invalid_argument);

  // The label input was never given a tensor. Since out_of_range and invalid_argument also derive
  // from logic_error, the message is what tells this failure from the ones above.
  MetricCollection unrun({{"a", CategoricalAccuracy::make(out, Input::make(kDim))}});
  expectError<std::logic_error>([&] { unrun.recordBatch(2); },
                                "Cannot record a metric before the model has run a batch.");
}

// A metric that reports a value it is given.
class ValueMetric final : public Metric {
 public:
  explicit ValueMetric(float value) : _value(value) {}
  void record(uint32_t) final {}
  void reset() final { resets++; }
  float value() const final { return _value; }
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

  // Public so that a test can see whether the collection passed a reset on; the fixed value would
  // not show it.
  int resets = 0;

 private:
  float _value;
};

TEST(MetricCollection, SummarisesInCollectionOrder) {
  MetricCollection collection(
      {{"l", std::make_shared<ValueMetric>(0.25F)}, {"a", std::make_shared<ValueMetric>(0.5F)}});
  MetricValues values = collection.values();
  ASSERT_EQ(values.size(), 2u);
  // The order of the map's entries is not assumed. Either order passes as long as the summary
  // follows the one values() gives.
  EXPECT_EQ(collection.summary(), values[0].first == "l" ? "l=0.25 a=0.5 " : "a=0.5 l=0.25 ");

  struct Case {
    float value;
    std::string text;
  };
  // Numbers print with six significant digits, as a default stream does: 1/3 becomes 0.333333,
  // exponents start below 1e-4, and 1234567 is rounded to 1.23457e+06. The sign of a NaN is
  // dropped, so both print alike.
  for (const Case& c : std::vector<Case>{{1.0F / 3, "m=0.333333 "},
                                         {0.00001F, "m=1e-05 "},
                                         {0.0001F, "m=0.0001 "},
                                         {1234567.0F, "m=1.23457e+06 "},
                                         {100000.0F, "m=100000 "},
                                         {std::nanf(""), "m=nan "},
                                         {-std::nanf(""), "m=nan "}}) {
    MetricCollection one({{"m", std::make_shared<ValueMetric>(c.value)}});
    EXPECT_EQ(one.summary(), c.text);
  }
  EXPECT_EQ(MetricCollection({}).summary(), "");
  EXPECT_FALSE(MetricCollection({}).hasMetrics());
  EXPECT_TRUE(collection.hasMetrics());
}

TEST(MetricCollection, WritesAndOverwritesTheHistory) {
  auto metric = std::make_shared<ValueMetric>(0.5F);
  MetricCollection collection({{"train_acc", metric}});
  // The metric takes its name from its key in the collection.
  EXPECT_EQ(metric->name(), "train_acc");

  History history{{"train_acc", {0.1F}}};
  // Each update appends the current value, so two calls add 0.5 twice after the 0.1 already there.
  collection.updateHistory(history);
  collection.updateHistory(history);
  EXPECT_EQ(history.at("train_acc"), (std::vector<float>{0.1F, 0.5F, 0.5F}));

  // Setting replaces only the last entry, 0.5 with 0.75, and leaves the earlier ones and the
  // length as they were.
  collection.setValues(history, {{"train_acc", 0.75F}});
  EXPECT_EQ(history.at("train_acc"), (std::vector<float>{0.1F, 0.5F, 0.75F}));

  // The copy shows that a refused call leaves the history untouched, both when the count is wrong
  // and when the count fits but the name has no history.
  History before = history;
  expectError<std::invalid_argument>(
      [&] { collection.setValues(history, {}); },
      "The number of metric values must match the number of metrics.");
  expectError<std::invalid_argument>(
      [&] {
        collection.setValues(history, {{"val_acc", 1}});
      },
      "Cannot set the value of metric 'val_acc', which has no value in the "
      "history.");
  EXPECT_EQ(history, before);

  collection.reset();
  EXPECT_EQ(metric->resets, 1);
}

// Input -> copy -> output, trained by one binary cross entropy loss.
std::shared_ptr<Model> singleLossModel() {
  auto input = Input::make(4);
  // The copy gives the model an operation between input and output while keeping predictions easy
  // to foresee: the output is the input.
  auto output = testing::CopyOp::make(4)->apply({input});
  auto loss = BinaryCrossEntropy::make(output, Input::make(4));
  return Model::make({input}, {output}, {loss}, {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

TEST(FromMetricNames, ParsesEveryNameForm) {
  auto model = singleLossModel();
  // Six names give five metrics because the repeated "loss" falls on the same key. The prefix goes
  // before the name as written, so the key keeps parts such as "@10" and "(0.5)".
  MetricMap metrics = fromMetricNames(
      model, {"loss", "categorical_accuracy", "precision@10", "recall@3", "f_measure(0.5)", "loss"},
      "val_");
  EXPECT_EQ(metrics.size(), 5u);
  EXPECT_NE(std::dynamic_pointer_cast<LossMetric>(metrics.at("val_loss")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<CategoricalAccuracy>(metrics.at("val_categorical_accuracy")),
            nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<PrecisionAtK>(metrics.at("val_precision@10"))->k(), 10u);
  EXPECT_EQ(std::dynamic_pointer_cast<RecallAtK>(metrics.at("val_recall@3"))->k(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<FMeasure>(metrics.at("val_f_measure(0.5)"))->threshold(),
            0.5F);
}

TEST(FromMetricNames, RefusesUnknownNames) {
  auto model = singleLossModel();
  // Refused in turn: a k of 0, a leading zero, a missing k, a threshold above 1, a k of 2^32,
  // which is one more than 32 bits can hold, a wrong capital, a trailing space and an unknown
  // word.
  for (const std::string name :
       {"precision@0", "precision@01", "recall@", "f_measure(1.5)", "precision@4294967296", "Loss",
        "precision@10 ", "mean_squared_error"}) {
    expectError<std::invalid_argument>(
        [&] {
          // The valid name comes first, so one bad name fails the whole call even after others
          // have parsed.
          fromMetricNames(model, {"loss", name}, "train_");
        },
        "Metric '" + name + "' is not yet supported.");
  }
}

TEST(FromMetricNames, NeedsASingleLossOverOneOutput) {
  auto input = Input::make(4);
  auto first_op = testing::CopyOp::make(4);
  auto second_op = testing::CopyOp::make(4);
  first_op->setName("first");
  second_op->setName("second");
  auto first = first_op->apply({input});
  auto second = second_op->apply({input});
  auto model = Model::make({input}, {first, second},
                           {BinaryCrossEntropy::make(first, Input::make(4)),
                            BinaryCrossEntropy::make(second, Input::make(4))},
                           {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
  // The list of names is empty and the call still throws: the model's shape is checked whether or
  // not a metric is asked for.
  expectError<std::invalid_argument>(
      [&] { fromMetricNames(model, {}, "train_"); },
      "Can only specify metrics by their name for models with a single loss "
      "function which is applied to a single output/label.");
}

TEST(FromMetricNames, MetricsReadTheBatchTheModelRan) {
  auto model = singleLossModel();
  // The metrics are made before the model has run, which works because they look up the tensors
  // only when a sample is recorded.
  MetricMap metrics = fromMetricNames(model, {"categorical_accuracy"}, "val_");
  MetricCollection collection(metrics);

  // Two rows of four. The first peaks at neuron 1 and is labelled 1, a hit; the second peaks at
  // neuron 0 but is labelled 2, a miss, so the accuracy is 1/2.
  std::vector<float> inputs = {0.1F, 0.9F, 0, 0, 0.8F, 0.1F, 0, 0};
  std::vector<float> labels = {0, 1, 0, 0, 0, 0, 1, 0};
  model->forwardWithLabels({Tensor::fromArray(nullptr, inputs.data(), 2, 4, 4, false)},
                           {Tensor::fromArray(nullptr, labels.data(), 2, 4, 4, false)}, false);
  collection.recordBatch(2);
  EXPECT_FLOAT_EQ(metrics.at("val_categorical_accuracy")->value(), 0.5F);

  // A label batch shorter than the input batch is refused, not overread.
  model->forwardWithLabels({Tensor::fromArray(nullptr, inputs.data(), 2, 4, 4, false)},
                           {Tensor::fromArray(nullptr, labels.data(), 1, 4, 4, false)}, false);
  // The model accepts two inputs with one label row, and the mismatch shows only when sample 1 is
  // recorded.
  EXPECT_THROW(collection.recordBatch(2), std::out_of_range);
}

}  // namespace
}  // namespace kestrin::vorn::metrics
