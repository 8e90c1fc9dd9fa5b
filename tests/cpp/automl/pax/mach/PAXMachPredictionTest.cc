/*
 * Exercises the prediction side of a PAXMach backend: ranked labels, bucket hashes, correctness
 * counts, label scoring and embeddings, plus the errors each call raises. withLabels builds an
 * untrained backend with 50 buckets and fills its index, and small helpers unwrap the variant
 * results. Since nothing is trained, the tests compare shapes, order and agreement between calls
 * instead of learned values. The labels held by the index, not the 1000 classes of the target,
 * bound how many results may be asked for. Several tests combine two mistakes in one call to pin
 * which check runs first.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachFixtures.h"
#include "common/ExpectError.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::build;
using testing::ConstructedMach;
using testing::smallModel;
using testing::target;
using testing::textRows;

// Small enough that a test can evaluate every bucket. One expected message below spells out the
// number 50, so the two must change together.
constexpr uint32_t kBuckets = 50;
const std::string kIntegerLabel = "Must use integer label.";

// The count is the number of labels in the index when the call is made, so withLabels(4) yields 4
// although its target declares 1000 classes.
std::string classesMessage(uint32_t classes) {
  return "Cannot return more results than the model is trained to predict. Model currently can "
         "predict one of " +
         std::to_string(classes) + " classes.";
}

// 50 buckets, `hashes` per label, labels 0 .. labels - 1 indexed, untrained.
ConstructedMach withLabels(uint32_t labels, uint32_t hashes = 3) {
  // Without the explicit output dimension the bucket count would follow the 1000 classes of the
  // target instead of kBuckets.
  ArgumentMap options = smallModel();
  options.set("extreme_output_dim", uint32_t{kBuckets});
  options.set("extreme_num_hashes", hashes);
  auto backend = build(target(1000), options);
  for (uint32_t label = 0; label < labels; label++) {
    backend.machIndex()->insertNewEntities({label});
  }
  return backend;
}

// std::get throws std::bad_variant_access if the backend answers with another result type, which
// fails the calling test. Leaving out top_k selects the backend's stored default.
std::vector<ScoredLabels> predicted(PAXMach& backend, const MapInputBatch& rows,
                                    std::optional<uint32_t> top_k = std::nullopt) {
  return std::get<ScoredIds>(backend.predictBatch(rows, false, false, top_k, {})).rows;
}

// Passes exactly one row, so the flat values are that row's scores and the position in the vector
// is the bucket number.
std::vector<float> activations(PAXMach& backend, const std::string& text) {
  return std::get<Activations>(backend.predictActivationsBatch(textRows({text}), false)).values;
}

// With force_non_empty set, only buckets that hold a label are candidates, so a row can get fewer
// than num_hashes entries.
std::vector<std::vector<uint32_t>> hashes(PAXMach& backend, const MapInputBatch& rows,
                                          bool force_non_empty,
                                          std::optional<uint32_t> num_hashes) {
  return std::get<IdLists>(backend.predictHashesBatch(rows, false, force_non_empty, num_hashes))
      .rows;
}

// Only labels found in the evaluated buckets can be returned, and by default 25 of the 50 are
// evaluated. A row may therefore hold fewer than four labels, hence the upper bounds instead of
// exact sizes.
TEST(PAXMachPrediction, TopKMayReachTheNumberOfLabelsButNotPassIt) {
  auto backend = withLabels(4);
  auto all = predicted(backend, textRows({"a b", "c"}), 4);
  ASSERT_EQ(all.size(), 2U);
  for (const auto& row : all) {
    EXPECT_LE(row.size(), 4U);
    // Using > as the ordering makes this a check for non-increasing scores; equal neighbours still
    // pass.
    EXPECT_TRUE(std::is_sorted(row.begin(), row.end(),
                               [](const auto& a, const auto& b) { return a.second > b.second; }));
  }
  expectError<std::invalid_argument>([&] { predicted(backend, textRows({"a"}), 5); },
                                     classesMessage(4));
  // Without top_k the default is never checked against the labels.
  EXPECT_LE(predicted(backend, textRows({"a"})).at(0).size(), 4U);

  auto single = std::get<ScoredIds>(backend.predict({{"text", "a b"}}, false, false, 4, {}));
  EXPECT_TRUE(single.single);
  ASSERT_EQ(single.rows.size(), 1U);
  EXPECT_EQ(single.rows[0], all[0]);
}

// Compares rows of a 5000-row batch with the same rows predicted alone, so a row written to the
// wrong place or computed from another row's input would show up.
TEST(PAXMachPrediction, ABatchBeyondOneForwardPassGivesEveryRowItsOwnPrediction) {
  auto backend = withLabels(40);
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 5000; i++) {
    // 97 and 89 are coprime, so a pair of words repeats only after 97 * 89 = 8633 rows and all
    // 5000 texts differ. Row 4095 is "w21 v1" and row 4096 is "w22 v2".
    texts.push_back("w" + std::to_string(i % 97) + " v" + std::to_string(i % 89));
  }
  const auto all = predicted(backend, textRows(texts), 5);
  ASSERT_EQ(all.size(), texts.size());
  // Covers the first rows, the two rows on either side of index 4096, and the last row.
  for (uint32_t i : {0U, 1U, 4095U, 4096U, 4999U}) {
    auto single = std::get<ScoredIds>(backend.predict({{"text", texts[i]}}, false, false, 5, {}));
    EXPECT_EQ(all[i], single.rows.at(0)) << "row " << i;
  }
}

// The row names a column the backend does not have, so reading it first would raise a different
// error. Getting the flag's message proves the order of the checks, for the single and the batch
// call alike.
TEST(PAXMachPrediction, ThePredictedClassFlagIsRefusedBeforeTheRowIsRead) {
  auto backend = withLabels(4);
  const std::string message =
      "PAX Extreme Classification does not support the return_predicted_class flag.";
  const MapInput malformed = {{"no_such_column", "x"}};
  expectError<std::invalid_argument>(
      [&] { backend.predict(malformed, false, true, std::nullopt, {}); }, message);
  expectError<std::invalid_argument>([&] { backend.predictBatch({malformed}, true, true, 1, {}); },
                                     message);
}

// Each row still gets its own list, only an empty one. With zero labels even a top_k of 1 is too
// large, so the decode parameters cannot be set until something is indexed.
TEST(PAXMachPrediction, AnEmptyIndexPredictsEmptyLists) {
  auto backend = withLabels(0);
  EXPECT_EQ(predicted(backend, textRows({"a", "b c"})), (std::vector<ScoredLabels>{{}, {}}));
  expectError<std::invalid_argument>([&] { backend.setDecodeParams(1, 10); }, classesMessage(0));
}

// The string "1" is refused too: labels are not parsed into numbers. In the scoring call a valid
// label comes before the bad one, so a check of the first entry alone would not be enough.
TEST(PAXMachPrediction, LabelsMustBeIntegers) {
  auto backend = withLabels(4);
  const std::vector<std::function<void()>> calls = {
      [&] {
        backend.scoreBatch(textRows({"a"}), {{Label(uint32_t{1}), Label("x")}}, {});
      },
      [&] { backend.entityEmbedding(Label("1")); },
  };
  for (const auto& call : calls) {
    expectError<std::invalid_argument>(call, kIntegerLabel);
  }
}

// Both parameters are read back after every refused call, because storing one before checking the
// other would leave the backend half updated.
TEST(PAXMachPrediction, DecodeParamsAreCheckedBeforeAnyIsStored) {
  auto backend = withLabels(10);
  struct Case {
    uint32_t top_k;
    uint32_t num_buckets_to_eval;
    std::string message;
  };
  // Each row breaks one rule. 51 buckets is one too many while 50 is allowed, and a top_k of 11
  // exceeds the ten indexed labels. In that last row both values differ from the defaults 5 and
  // 25, so either one being stored would be noticed.
  const std::vector<Case> cases = {
      {0, 10, "Params must not be 0."},
      {5, 0, "Params must not be 0."},
      {5, kBuckets + 1, "Cannot eval with num_buckets_to_eval greater than 50."},
      {11, kBuckets, classesMessage(10)},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] { backend.setDecodeParams(c.top_k, c.num_buckets_to_eval); }, c.message);
    EXPECT_EQ(backend.defaultTopKToReturn(), 5U);
    EXPECT_EQ(backend.numBucketsToEval(), 25U);
  }
  backend.setDecodeParams(10, kBuckets);
  EXPECT_EQ(backend.defaultTopKToReturn(), 10U);
  EXPECT_EQ(backend.numBucketsToEval(), kBuckets);
  // Every bucket is evaluated, so all ten labels come back by default.
  EXPECT_EQ(predicted(backend, textRows({"a"})).at(0).size(), 10U);
}

// One hash per label makes the non-empty buckets exactly known, which lets the forced result be
// compared as a set.
TEST(PAXMachPrediction, HashesAreHighestFirstAndForcedOntoNonEmptyBuckets) {
  ArgumentMap options = smallModel();
  options.set("extreme_output_dim", uint32_t{kBuckets});
  options.set("extreme_num_hashes", uint32_t{1});
  auto backend = build(target(1000), options);
  for (uint32_t label = 0; label < 3; label++) {
    // Places the labels by hand: 0, 1 and 2 go to buckets 0, 7 and 14.
    backend.machIndex()->insert(label, {label * 7});
  }
  const std::vector<float> scores = activations(backend, "some text");
  // Looks up each returned bucket's score and compares neighbours. Ties are accepted, so the check
  // does not depend on how equal scores are ordered.
  auto descending = [&](const std::vector<uint32_t>& buckets) {
    for (size_t i = 1; i < buckets.size(); i++) {
      EXPECT_GE(scores[buckets[i - 1]], scores[buckets[i]]);
    }
  };

  // Seven are requested but only three buckets hold a label, so three come back instead of the
  // list being padded with empty buckets.
  auto forced = hashes(backend, textRows({"some text"}), true, 7).at(0);
  EXPECT_EQ(forced.size(), 3U);
  descending(forced);
  // The order depends on the untrained weights, so a sorted copy is compared with the known
  // buckets.
  std::vector<uint32_t> sorted = forced;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 7, 14}));

  auto free = hashes(backend, textRows({"some text"}), false, 7).at(0);
  EXPECT_EQ(free.size(), 7U);
  descending(free);
  // The distance from the start of the scores is the bucket number of the highest activation.
  EXPECT_EQ(free.front(), std::max_element(scores.begin(), scores.end()) - scores.begin());

  // The index's own number of hashes by default; one row given alone.
  auto single = std::get<IdLists>(backend.predictHashes({{"text", "some text"}}, false, false, {}));
  EXPECT_TRUE(single.single);
  EXPECT_EQ(single.rows, (std::vector<std::vector<uint32_t>>{{free.front()}}));
}

TEST(PAXMachPrediction, CorrectnessCountsTheLabelsBucketsAmongTheBest) {
  auto backend = withLabels(20);
  // A label owning exactly the row's three best buckets counts all three.
  auto best = hashes(backend, textRows({"x y"}), false, 3).at(0);
  // The three buckets match the index's three hashes per label, and 100 lies outside the labels 0
  // to 19 already inserted.
  backend.machIndex()->insert(100, best);
  // With no count given, the index's three hashes are used, so 3 is the highest possible result.
  // Labels 5 and 7 sit in buckets unrelated to the rows, so only that bound is known for them.
  auto counts = std::get<Counts>(backend.outputCorrectness(textRows({"x y", "x y", "z"}),
                                                           {100, 5, 7}, false, {}))
                    .values;
  ASSERT_EQ(counts.size(), 3U);
  EXPECT_EQ(counts[0], 3U);
  EXPECT_LE(counts[1], 3U);
  EXPECT_LE(counts[2], 3U);

  expectError<std::invalid_argument>(
      [&] { backend.outputCorrectness(textRows({"a"}), {999}, false, {}); },
      "Invalid entity in index: 999.");
  // Of several failing rows the one stored first wins: on one thread, the
  // first row.
  const int threads = omp_get_max_threads();
  // With several threads either row could fail first and the message would vary. The former thread
  // count is put back afterwards so that later tests are not slowed or changed.
  omp_set_num_threads(1);
  expectError<std::invalid_argument>(
      [&] {
        backend.outputCorrectness(textRows({"a", "b"}), {998, 999}, false, {});
      },
      "Invalid entity in index: 998.");
  omp_set_num_threads(threads);
}

// The rows are malformed as well as miscounted, so the count message shows that the lengths are
// compared before any row is read. Both too few and too many entries are tried.
TEST(PAXMachPrediction, PerRowListsMustMatchTheRowsBeforeAnyForwardPass) {
  auto backend = withLabels(4);
  const MapInputBatch malformed = {{{"no_such_column", "x"}}, {{"no_such_column", "y"}}};
  expectError<std::invalid_argument>(
      [&] { backend.scoreBatch(malformed, {{Label(uint32_t{1})}}, {}); },
      "Expected one entry per sample, but got 1 entries for 2 samples.");
  expectError<std::invalid_argument>(
      [&] {
        backend.outputCorrectness(malformed, {1, 2, 3}, false, {});
      },
      "Expected one entry per sample, but got 3 entries for 2 samples.");
}

// Label 3 is listed twice for the first row but is returned once, giving two results from three
// entries. A top_k of 1 then cuts two candidates to one, and a label missing from the index is an
// error, not a skipped entry.
TEST(PAXMachPrediction, ScoringRanksExactlyTheGivenLabels) {
  auto backend = withLabels(10);
  auto scored =
      std::get<ScoredIds>(
          backend.scoreBatch(
              textRows({"a", "b"}),
              {{Label(uint32_t{3}), Label(uint32_t{9}), Label(uint32_t{3})}, {Label(uint32_t{0})}},
              {}))
          .rows;
  ASSERT_EQ(scored.size(), 2U);
  EXPECT_EQ(scored[0].size(), 2U);
  EXPECT_EQ(scored[1].size(), 1U);
  auto cut = std::get<ScoredIds>(
                 backend.scoreBatch(textRows({"a"}), {{Label(uint32_t{3}), Label(uint32_t{9})}}, 1))
                 .rows;
  EXPECT_EQ(cut.at(0).size(), 1U);
  expectError<std::invalid_argument>(
      [&] { backend.scoreBatch(textRows({"a"}), {{Label(uint32_t{42})}}, {}); },
      "Invalid entity in index: 42.");
}

// Rebuilds the expected vector from the output layer: the weight rows of the label's buckets are
// summed, then scaled by the embedding width and not by the number of buckets.
TEST(PAXMachPrediction, TheEntityEmbeddingAveragesOverTheEmbeddingWidth) {
  auto backend = withLabels(5);
  auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend.model()->outputs()[0]->op());
  const uint32_t width = output->inputDim();
  std::vector<float> sum(width, 0.0F);
  // Floating-point sums can depend on the order of addition, and the comparison below is exact, so
  // the buckets are added in the order the index lists them.
  for (uint32_t bucket : backend.machIndex()->getHashes(2)) {
    auto row = output->kernel()->neuronWeights(bucket);
    for (uint32_t i = 0; i < width; i++) {
      sum[i] += row[i];
    }
  }
  auto embedding = std::get<Activations>(backend.entityEmbedding(Label(uint32_t{2})));
  EXPECT_EQ(embedding.rows, 1U);
  EXPECT_EQ(embedding.width, width);
  ASSERT_EQ(embedding.values.size(), width);
  // Multiplied by 1/width, unlike the older backend, which divides.
  const float scale = 1.0F / static_cast<float>(width);
  for (uint32_t i = 0; i < width; i++) {
    EXPECT_EQ(embedding.values[i], sum[i] * scale) << i;
  }
  expectError<std::invalid_argument>([&] { backend.entityEmbedding(Label(uint32_t{77})); },
                                     "Invalid entity in index: 77.");
}

// Label 1 is in the index, so the error can only come from the kind of output layer. Replacing the
// model succeeds; the refusal comes when the embedding is requested.
TEST(PAXMachPrediction, EntityEmbeddingsNeedAFullyConnectedOutput) {
  auto backend = withLabels(5);
  // The same shapes, but an embedding table produces the bucket scores.
  const uint32_t input_dim = backend.model()->inputDims().at(0);
  auto input = vorn::Input::make(input_dim);
  auto output = vorn::Embedding::make(kBuckets, input_dim, "sigmoid", true)->apply(input);
  // The replacement keeps the input and bucket dimensions, and its extra label input has the
  // largest uint32_t as dimension, like the document ids input of a built model.
  backend.setModel(vorn::Model::make(
      {input}, {output}, {vorn::BinaryCrossEntropy::make(output, vorn::Input::make(kBuckets))},
      {vorn::Input::make(4294967295U)}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F)));
  expectError<std::invalid_argument>(
      [&] { backend.entityEmbedding(Label(uint32_t{1})); },
      "This PAX architecture currently doesn't support getting entity embeddings.");
}

// One row passed through the batch call is still marked single. Values are stored flat, so two
// rows give 2 * 50 = 100 numbers, while embedding rows have the hidden layer's width of 16 instead
// of the bucket count.
TEST(PAXMachPrediction, ActivationsAndEmbeddingsKeepOneRowFlat) {
  auto backend = withLabels(5);
  auto one = std::get<Activations>(backend.predictActivationsBatch(textRows({"a"}), false));
  EXPECT_TRUE(one.single);
  EXPECT_EQ(one.rows, 1U);
  EXPECT_EQ(one.width, kBuckets);
  EXPECT_FALSE(one.ids);
  auto two = std::get<Activations>(backend.predictActivationsBatch(textRows({"a", "b"}), false));
  EXPECT_EQ(two.values.size(), 2U * kBuckets);

  auto embedding = std::get<Activations>(backend.embedding(textRows({"a", "b"})));
  EXPECT_EQ(embedding.rows, 2U);
  EXPECT_EQ(embedding.width, 16U);
}

}  // namespace
}  // namespace kestrin::automl::pax
