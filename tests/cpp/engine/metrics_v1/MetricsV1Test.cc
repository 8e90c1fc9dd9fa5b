/*
 * Checks metrics that gather statistics over record(output, labels) calls and report them through
 * value() and summary() until reset() clears them. Metrics come from makeMetric, from a class's
 * own make, or from direct construction, and the two parsing routes report bad names with
 * different messages. Expected values are worked out by hand from tiny sparse and dense vectors,
 * many of them chosen so that a plausible wrong formula gives another number. The last test
 * records from a parallel loop into shared metrics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/metrics_v1/CategoricalAccuracy.h"
#include "engine/metrics_v1/CategoricalCrossEntropy.h"
#include "engine/metrics_v1/FMeasure.h"
#include "engine/metrics_v1/MeanSquaredErrorMetric.h"
#include "engine/metrics_v1/MetricFactory.h"
#include "engine/metrics_v1/PrecisionAtK.h"
#include "engine/metrics_v1/RecallAtK.h"
#include "engine/metrics_v1/WeightedMeanAbsolutePercentageError.h"
#include "utils/ParallelLoop.h"

namespace kestrin::vorn_v1 {
namespace {

using kestrin::testing::expectError;

VornVector sparse(const std::vector<uint32_t>& ids, const std::vector<float>& values) {
  return VornVector::makeSparseVector(ids, values);
}

VornVector dense(const std::vector<float>& values) { return VornVector::makeDenseVector(values); }

TEST(MetricsV1, FactoryNamesAndOrdering) {
  // One row holds the name given to the factory, the name the metric reports, its worst value and
  // its direction. The reported name drops beta: "f2_measure(0.25)" comes back as
  // "f_measure(0.25)", so a reported name can't be used to rebuild the same metric, and two betas
  // with one threshold share a name.
  struct Case {
    std::string name;
    std::string metric_name;
    double worst;
    bool lower_is_better;
  };
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  constexpr double kDoubleMax = std::numeric_limits<double>::max();
  for (const Case& c : std::vector<Case>{
           {"categorical_accuracy", "categorical_accuracy", 0, false},
           {"categorical_cross_entropy", "categorical_cross_entropy", kFloatMax, true},
           {"mean_squared_error", "mean_squared_error", kDoubleMax, true},
           {"weighted_mean_absolute_percentage_error", "weighted_mean_absolute_percentage_error",
            kDoubleMax, true},
           {"recall@10", "recall@10", 0, false},
           {"precision@1", "precision@1", 0, false},
           {"f_measure(0.5)", "f_measure(0.5)", 0, false},
           {"f2_measure(0.25)", "f_measure(0.25)", 0, false},
           {"f0.5_measure(0.75)", "f_measure(0.75)", 0, false}}) {
    SCOPED_TRACE(c.name);
    MetricPtr metric = makeMetric(c.name);
    EXPECT_EQ(metric->name(), c.metric_name);
    EXPECT_EQ(metric->worst(), c.worst);
    // A tie counts as better, whichever direction the metric has.
    EXPECT_TRUE(metric->betterThan(0.5, 0.5));
    // The first argument is the candidate: 0.25 beats 0.5 just when lower is better.
    EXPECT_EQ(metric->betterThan(0.25, 0.5), c.lower_is_better);
    // Before any record the other metrics give NaN, while this one gives 0. Its denominator falls
    // back to float epsilon when the labels sum to zero, as the all-zero labels further down show,
    // so there is no 0/0.
    if (c.name == "weighted_mean_absolute_percentage_error") {
      EXPECT_EQ(metric->value(), 0);
    } else {
      EXPECT_TRUE(std::isnan(metric->value()));
    }
  }

  // The threshold needs a digit before the point, and 1.5 is out of the accepted form. For k, zero
  // and leading zeros are refused, and names are case-sensitive.
  for (const std::string name : {"recall@0", "precision@05", "f_measure(1.5)", "f_measure(.5)",
                                 "recall@", "fmeasure(0.5)", "Categorical_accuracy"}) {
    expectError<std::invalid_argument>([&] { makeMetric(name); },
                                       "'" + name + "' is not a valid metric.");
  }
  // "0.0" has the right form, so it gets past the name check and is refused for its value, with a
  // different message.
  expectError<std::invalid_argument>(
      [] { makeMetric("f_measure(0.0)"); },
      "FMeasure invoked with threshold = 0. The threshold should be greater "
      "than 0.");
}

// Each make checks the whole string itself, so PrecisionAtK refuses "recall@1" although the
// factory would accept such a name for another class. A threshold without a decimal point, as in
// "f_measure(1)", is refused too.
TEST(MetricsV1, MakeRefusesNamesOfAnotherForm) {
  expectError<std::invalid_argument>(
      [] { RecallAtK::make("recall@0"); },
      "Invoked RecallAtK::make with invalid string 'recall@0'. "
      "RecallAtK::make should be invoked with a string in the format "
      "'recall@k', where k is a positive integer.");
  expectError<std::invalid_argument>(
      [] { PrecisionAtK::make("recall@1"); },
      "Invoked PrecisionAtK::make with invalid string 'recall@1'. "
      "PrecisionAtK::make should be invoked with a string in the format "
      "'precision@k', where k is a positive integer.");
  expectError<std::invalid_argument>(
      [] { FMeasure::make("f_measure(1)"); },
      "Invoked FMeasure::make with invalid string 'f_measure(1)'. "
      "FMeasure::make should be invoked with a string in the format "
      "'f_measure(threshold)', where threshold is a positive floating point "
      "number.");
}

TEST(MetricsV1, CategoricalAccuracyPredictsTheFirstMaximum) {
  CategoricalAccuracy accuracy;
  // Neurons 1 and 2 tie at 0.7. The lower index wins and is the label, so this is a hit; taking
  // the last maximum would make it a miss.
  accuracy.record(dense({0.1F, 0.7F, 0.7F}), dense({0, 1, 0}));
  // Sparse labels count the predicted neuron whatever its activation.
  accuracy.record(sparse({5, 9}, {0.2F, 0.8F}), sparse({9}, {0}));
  // Predicts neuron 0 while the label is 1: the one miss among three samples, hence 2/3.
  accuracy.record(dense({0.9F, 0.1F}), dense({0, 1}));
  EXPECT_DOUBLE_EQ(accuracy.value(), 2.0 / 3);
  EXPECT_EQ(accuracy.summary(), "categorical_accuracy: 0.666667");

  const std::string no_activation =
      "Unable to find a output activation larger than the minimum "
      "representable float. This is likely due to a Nan or incorrect "
      "activation function in the final layer.";
  // An empty output has no activation to pick, and NaN compares false with everything, so in both
  // cases no maximum is found.
  expectError<std::runtime_error>([&] { accuracy.record(sparse({}, {}), sparse({1}, {1})); },
                                  no_activation);
  expectError<std::runtime_error>([&] { accuracy.record(dense({std::nanf("")}), dense({1})); },
                                  no_activation);
  // The failed records must not count as samples; had they been counted, the value would have
  // dropped to 2/5.
  EXPECT_DOUBLE_EQ(accuracy.value(), 2.0 / 3);

  accuracy.reset();
  EXPECT_TRUE(std::isnan(accuracy.value()));
}

TEST(MetricsV1, CategoricalCrossEntropy) {
  CategoricalCrossEntropy entropy;
  // The cost is -ln(0.5), about 0.693; the neuron with label 0 adds nothing.
  entropy.record(dense({0.5F, 0.5F}), dense({1, 0}));
  EXPECT_NEAR(entropy.value(), std::log(2.0), 1e-6);
  EXPECT_EQ(entropy.summary(), "categorical_cross_entropy: 0.693");

  // A label that a sparse output lacks costs y * -ln(1e-7); one past a dense
  // output's length is left out.
  CategoricalCrossEntropy missing;
  // Neuron 1 costs about 0 and neuron 4 costs 0.5 * 16.118, about 8.059.
  missing.record(sparse({1}, {1}), sparse({1, 4}, {1, 0.5F}));
  EXPECT_NEAR(missing.value(), 0.5 * 16.118095, 1e-4);
  missing.reset();
  // Neuron 0 is predicted with certainty and neuron 5 lies past the length 2. The result is
  // slightly below zero, since 1e-7 is added to the activation before the logarithm.
  missing.record(dense({1, 0}), sparse({0, 5}, {1, 1}));
  EXPECT_NEAR(missing.value(), -std::log(1 + 1e-7), 1e-6);
}

TEST(MetricsV1, SquaredErrorsCoverBothVectorsNeurons) {
  // Output {1: 0.5, 3: 1}, labels {1: 1, 2: 2}: 0.25 + 1 + 4.
  MeanSquaredErrorMetric mse;
  mse.record(sparse({1, 3}, {0.5F, 1}), sparse({1, 2}, {1, 2}));
  // The output has no neuron 2, so it counts as 0 there and the error is (0 - 2)^2 = 4. Squares
  // are summed within a sample and averaged over samples: (5.25 + 4) / 2 = 4.625.
  mse.record(dense({1, 2}), dense({1, 2, 2}));
  EXPECT_DOUBLE_EQ(mse.value(), (5.25 + 4) / 2);
  EXPECT_EQ(mse.summary(), "mean_squared_error: 4.625");

  WeightedMeanAbsolutePercentageError wmape;
  // Errors and label sizes are summed over samples before dividing: (1 + 1) / (2 + 4) = 1/3.
  // Averaging the ratios 1/2 and 1/4 would give 0.375.
  wmape.record(dense({1}), dense({2}));
  wmape.record(dense({5}), dense({4}));
  EXPECT_NEAR(wmape.value(), 1.0 / 3, 1e-7);
  EXPECT_EQ(wmape.summary(), "weighted_mean_absolute_percentage_error: 0.333333");
  wmape.reset();
  // The error is the Euclidean distance, 5 for (3, 4), not the sum 7. With labels of zero size the
  // divisor is float epsilon, so the value is huge but finite.
  wmape.record(dense({3, 4}), dense({0, 0}));
  EXPECT_NEAR(wmape.value(), 5 / std::numeric_limits<float>::epsilon(), 1);
}

TEST(MetricsV1, TopKMetrics) {
  // The top two are neurons 4 and 3. Of the labels 4 and 7 just 4 is among them, so one hit is
  // divided by two labels for recall and by k = 2 for precision.
  auto output = sparse({3, 4, 5, 7}, {0.8F, 0.9F, 0.1F, 0.2F});
  auto labels = sparse({4, 7}, {1, 1});
  auto recall = RecallAtK::make("recall@2");
  auto precision = PrecisionAtK::make("precision@2");
  recall->record(output, labels);
  precision->record(output, labels);
  EXPECT_DOUBLE_EQ(recall->value(), 0.5);
  EXPECT_DOUBLE_EQ(precision->value(), 0.5);
  EXPECT_EQ(recall->summary(), "Recall@2: 0.5");
  EXPECT_EQ(precision->summary(), "Precision@2: 0.5");

  // Precision divides by k also when the output holds fewer entries.
  auto precision_at_3 = PrecisionAtK::make("precision@3");
  precision_at_3->record(sparse({4}, {1}), labels);
  EXPECT_DOUBLE_EQ(precision_at_3->value(), 1.0 / 3);
  EXPECT_EQ(precision_at_3->summary(), "Precision@3: 0.333");
}

TEST(MetricsV1, FMeasure) {
  auto f_measure = FMeasure::make("f_measure(0.9)");
  // The largest activation 0.4 is below the threshold, so 2 alone is
  // predicted; it is a label and 6 is missed.
  f_measure->record(sparse({1, 2}, {0.1F, 0.4F}), sparse({2, 6}, {1, 1}));
  // Precision is 1/1 and recall 1/2, so the value is 1 / 1.5, about 0.667.
  EXPECT_DOUBLE_EQ(f_measure->value(), 2 * 1 * 0.5 / 1.5);
  EXPECT_EQ(f_measure->summary(),
            "precision(t=0.9):1, recall(t=0.9):0.5, f-measure(t=0.9):0.666667");

  // Beta 2 weighs recall: precision 1/2, recall 1.
  auto f2 = FMeasure::make("f2_measure(0.5)");
  f2->record(dense({0.6F, 0.7F, 0}), dense({0, 1, 0}));
  // The general form is (1 + b^2) * P * R / (b^2 * P + R). With b = 2 this gives 2.5 / 3, about
  // 0.833, where a beta of 1 would give 0.667.
  EXPECT_DOUBLE_EQ(f2->value(), 5 * 0.5 * 1 / (4 * 0.5 + 1));

  // In double precision, unlike the newer family's metric: tp 1, fn 4.
  auto fifth = FMeasure::make("f_measure(0.5)");
  fifth->record(sparse({0}, {0.9F}), sparse({0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}));
  // Recall 0.2 has no exact binary form, so a value rounded to float would miss the few-ulp
  // tolerance of EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(fifth->value(), 2 * 1 * 0.2 / 1.2);
}

// Even samples hit and odd ones miss, so 5000 of 10000 are right. A miss costs 1 + 1 = 2 in
// squared error and a hit 0, which averages to 1. These sums are exact in floating point whatever
// the order of the threads, so a lost update would show up as a wrong value.
TEST(MetricsV1, ConcurrentRecordsAreAllCounted) {
  constexpr size_t kSamples = 10000;
  MetricPtr accuracy = makeMetric("categorical_accuracy");
  MetricPtr mse = makeMetric("mean_squared_error");
  auto hit = dense({0, 1});
  auto miss = dense({1, 0});
  auto labels = dense({0, 1});
  parallel::forEach(kSamples, [&](size_t i) {
    accuracy->record(i % 2 == 0 ? hit : miss, labels);
    mse->record(i % 2 == 0 ? hit : miss, labels);
  });
  EXPECT_DOUBLE_EQ(accuracy->value(), 0.5);
  EXPECT_DOUBLE_EQ(mse->value(), 1);
}

}  // namespace
}  // namespace kestrin::vorn_v1
