/*
 * Exercises prediction, scoring, embeddings, index replacement, loading of the older saved form
 * and conversion to the newer backend for a hash-bucket classifier. Tests build a model with
 * buildClassifier, or with trained() when the scores should reflect some learning, and query it
 * with rows of the same "word<i> filler" shape that labelledRows() produces. Refused calls are
 * checked by exception type and message. The persistence and conversion tests then compare a
 * second object, loaded or upgraded, with the classifier it came from.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/mach/MachClassifierFixtures.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/types/DateDataType.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::VectorDataSource;
using testing::buildClassifier;
using testing::fewHashes;
using testing::legacyClassifierBytes;

// Small batches, so that a few epochs take many steps.
TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  // With 10 classes repeated 4 times there are 40 rows, which do not fit in one batch of 32, so an
  // epoch takes more than one step.
  options.batch_size = 32;
  return options;
}

// Row i reads "word<i> filler" and names class i.
std::shared_ptr<VectorDataSource> labelledRows(uint32_t n_classes, uint32_t repeats = 1) {
  // The repeats go round the whole set of classes instead of doubling each row: two classes with
  // two repeats give ids 0, 1, 0, 1, so neighbouring rows differ in class.
  std::vector<std::string> lines{"text,id"};
  for (uint32_t r = 0; r < repeats; r++) {
    for (uint32_t id = 0; id < n_classes; id++) {
      lines.push_back("word" + std::to_string(id) + " filler," + std::to_string(id));
    }
  }
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// Runs 5 epochs at a learning rate of 0.05 over four copies of the class rows. The callers compare
// results with each other or with limits, so nothing depends on how well the model has learned.
std::unique_ptr<PAXMachClassifier> trained(uint32_t n_classes, ArgumentMap options) {
  auto backend = buildClassifier(n_classes, std::move(options));
  backend->train(labelledRows(n_classes, 4), 0.05F, 5, {}, nullptr, {}, {}, quiet(), nullptr, {},
                 {});
  return backend;
}

// The number is part of the text, so this message fits only a classifier built with five classes.
const std::string kMoreThanFive =
    "Cannot return more results than the model is trained to predict. Model currently can "
    "predict one of 5 classes.";

// The limits are checked at their edges: 5 results from 5 classes are allowed and 6 are not. The
// buckets have the same limit here, since this classifier also has 5 of them.
TEST(PAXMachClassifierPrediction, TopKAndDecodeParams) {
  auto backend = buildClassifier(5, fewHashes());
  const MapInput row{{"text", "word1 filler"}};
  EXPECT_LE(std::get<ScoredIds>(backend->predict(row, false, false, 5, {})).rows.at(0).size(), 5U);
  expectError<std::invalid_argument>([&] { backend->predict(row, false, false, 6, {}); },
                                     kMoreThanFive);
  expectError<std::invalid_argument>([&] { backend->predict(row, false, true, 1, {}); },
                                     "PAX Extreme Classification does not support the "
                                     "return_predicted_class flag.");
  // A zero is refused in either position, so each pair keeps the other value valid.
  for (const auto& [top_k, buckets] : std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}, {0, 3}}) {
    expectError<std::invalid_argument>([&] { backend->setDecodeParams(top_k, buckets); },
                                       "Params must not be 0.");
  }
  expectError<std::invalid_argument>([&] { backend->setDecodeParams(3, 6); },
                                     "Cannot eval with num_buckets_to_eval greater than 5.");
  expectError<std::invalid_argument>([&] { backend->setDecodeParams(6, 5); }, kMoreThanFive);
  // Still the value from construction, which shows that the refused calls above stored nothing.
  EXPECT_EQ(backend->defaultTopKToReturn(), 5U);
  backend->setDecodeParams(2, 5);
  EXPECT_EQ(backend->numBucketsToEval(), 5U);
  // No count is given, so the stored default of 2 applies. The check is an upper bound because
  // decoding may find fewer labels than asked for.
  auto rows = std::get<ScoredIds>(backend->predictBatch({row, row}, false, false, {}, {})).rows;
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_LE(rows[0].size(), 2U);
}

// Limits scoring to the labels named for a row. Both come back, best first, and asking for one
// result returns the first of the longer list with the same score.
TEST(PAXMachClassifierPrediction, ScoresExactlyTheGivenLabels) {
  auto backend = trained(10, fewHashes());
  const MapInputBatch rows{{{"text", "word3 filler"}}};
  auto scored = std::get<ScoredIds>(backend->scoreBatch(rows, {{3U, 7U}}, {})).rows;
  ASSERT_EQ(scored.at(0).size(), 2U);
  // Compared as sets because which of 3 and 7 scores higher depends on training; the order is
  // checked separately by score.
  EXPECT_EQ(std::set<uint32_t>({scored[0][0].first, scored[0][1].first}),
            std::set<uint32_t>({3, 7}));
  EXPECT_GE(scored[0][0].second, scored[0][1].second);
  auto best = std::get<ScoredIds>(backend->scoreBatch(rows, {{3U, 7U}}, 1)).rows;
  ASSERT_EQ(best.at(0).size(), 1U);
  EXPECT_EQ(best[0][0], scored[0][0]);
  expectError<std::invalid_argument>([&] { backend->scoreBatch(rows, {{std::string("3")}}, {}); },
                                     "Must use integer label.");
  expectError<std::invalid_argument>(
      [&] {
        // The label lists run parallel to the rows, so two lists for one row are refused before it
        // matters whether the labels exist.
        backend->scoreBatch(rows, {{3U}, {7U}}, {});
      },
      "Expected one entry per sample, but got 2 entries for 1 samples.");
  expectError<std::invalid_argument>([&] { backend->scoreBatch(rows, {{30U}}, {}); },
                                     "Invalid entity in index: 30.");
}

// Spreads 10 labels with 2 hashes each over 200 buckets, so at most 20 buckets are occupied and
// the great majority are empty. That is what makes the restriction to non-empty buckets visible.
TEST(PAXMachClassifierPrediction, HashesAndCorrectness) {
  ArgumentMap options = fewHashes();
  options.set("extreme_output_dim", uint32_t{200});
  auto backend = trained(10, options);
  const MapInputBatch rows{{{"text", "word3 filler"}}, {{"text", "word4 filler"}}};
  std::set<uint32_t> non_empty;
  for (uint32_t id = 0; id < 10; id++) {
    for (uint32_t bucket : backend->machIndex()->getHashes(id)) {
      non_empty.insert(bucket);
    }
  }
  // Asks for 30 buckets while at most 20 are occupied. With the restriction on, the result is the
  // whole occupied set and is not filled up with empty buckets.
  for (const auto& hashes : backend->predictHashesImpl(rows, false, true, 30)) {
    EXPECT_EQ(hashes.size(), non_empty.size());
    for (uint32_t bucket : hashes) {
      EXPECT_TRUE(non_empty.count(bucket)) << bucket;
    }
  }
  // Without a count and without the restriction, as many buckets come back as a label has hashes.
  for (const auto& hashes : backend->predictHashesImpl(rows, false, false, std::nullopt)) {
    EXPECT_EQ(hashes.size(), 2U);
  }
  // Each count says how many of the label's buckets were predicted, so it cannot exceed the 2
  // hashes of a label. The count itself depends on training and is left open.
  auto counts = std::get<Counts>(backend->outputCorrectness(rows, {3, 4}, false, {})).values;
  ASSERT_EQ(counts.size(), 2U);
  for (uint32_t count : counts) {
    EXPECT_LE(count, 2U);
  }
  expectError<std::invalid_argument>(
      [&] {
        backend->outputCorrectness(rows, {3, 40}, false, {});
      },
      "Invalid entity in index: 40.");
  // Of several failing rows the one stored last wins: on one thread, the
  // last row.
  const int threads = omp_get_max_threads();
  // The setting outlives this test, so it is saved before and restored after. With several
  // threads, either row's error could be stored last and the expected message would vary from run
  // to run.
  omp_set_num_threads(1);
  expectError<std::invalid_argument>(
      [&] {
        backend->outputCorrectness(rows, {40, 41}, false, {});
      },
      "Invalid entity in index: 41.");
  omp_set_num_threads(threads);
  expectError<std::invalid_argument>(
      [&] { backend->outputCorrectness(rows, {3}, false, {}); },
      "Expected one entry per sample, but got 1 entries for 2 samples.");

  auto embedding = std::get<Activations>(backend->entityEmbedding(3U));
  EXPECT_EQ(embedding.values.size(), 16U);
  expectError<std::invalid_argument>([&] { backend->entityEmbedding(std::string("3")); },
                                     "Must use integer label.");
  EXPECT_EQ(std::get<Activations>(backend->embedding(rows)).rows, 2U);
}

// Dividing by a width that is not a power of two differs in the last bit
// from multiplying by its reciprocal, as the newer backend does.
TEST(PAXMachClassifierPrediction, TheEntityEmbeddingDividesByTheEmbeddingWidth) {
  // The usual width of 16 would not do here: 1/16 is exact in binary, so dividing and multiplying
  // by the reciprocal agree. 1/100 has to be rounded, which lets the two differ.
  ArgumentMap options = fewHashes(3);
  options.set("embedding_dimension", uint32_t{100});
  auto backend = buildClassifier(10, options);
  const auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend->model()->outputs().at(0)->op());
  const uint32_t width = output->inputDim();
  ASSERT_EQ(width, 100U);
  std::vector<float> sum(width, 0.0F);
  // Rebuilds the embedding as the sum of the output layer's weight rows for the label's buckets.
  // The rows are added in index order because float addition depends on order and the comparison
  // below is exact.
  for (uint32_t bucket : backend->machIndex()->getHashes(3)) {
    const std::vector<float> row = output->kernel()->neuronWeights(bucket);
    for (uint32_t i = 0; i < width; i++) {
      sum[i] += row[i];
    }
  }
  const std::vector<float> embedding = std::get<Activations>(backend->entityEmbedding(3U)).values;
  ASSERT_EQ(embedding.size(), width);
  const float n = static_cast<float>(width);
  size_t unlike_the_reciprocal = 0;
  for (uint32_t i = 0; i < width; i++) {
    EXPECT_EQ(embedding[i], sum[i] / n) << i;
    unlike_the_reciprocal += embedding[i] != sum[i] * (1.0F / n);
  }
  // Guards the test itself: if no element told the two formulas apart, the exact comparison above
  // would also pass for the wrong one.
  EXPECT_GT(unlike_the_reciprocal, 0U);
}

// A new index must have as many buckets as the model has outputs, since labels are turned into
// output positions through it; 11 buckets are refused for 10 outputs.
TEST(PAXMachClassifierPrediction, SetIndexGoesThroughTheLabelBlock) {
  auto backend = buildClassifier(10, fewHashes());
  expectError<std::invalid_argument>(
      [&] { backend->setIndex(dataset::mach::MachIndex::make(11, 2, 0)); },
      "Output range mismatch in new index. Index output range should be 10 but provided an "
      "index with range = 11.");
  // Holds just the ids 0 to 2, fewer than the 10 of the first index. Training on id 2 therefore
  // works, while id 5, valid before the swap, is now unknown.
  auto index = dataset::mach::MachIndex::make(10, 2, 3, 5);
  backend->setIndex(index);
  EXPECT_EQ(backend->getIndex(), index);
  // Training now labels rows through the new index.
  EXPECT_NO_THROW(backend->trainBatch({{{"text", "a"}, {"id", "2"}}}, 0.01F));
  expectError<std::invalid_argument>(
      [&] {
        backend->trainBatch({{{"text", "a"}, {"id", "5"}}}, 0.01F);
      },
      "Invalid entity in index: 5.");
  EXPECT_EQ(backend->textDatasetConfig(), (TextDatasetConfig{"text", "id", std::nullopt}));
}

TEST(PAXMachClassifierPersistence, OlderBodiesLoadWithSharedParts) {
  ArgumentMap options = fewHashes();
  options.set("rlhf", true);
  auto backend = trained(10, options);
  // Differs from the defaults of 5 and 25 on purpose; with the defaults, a load that lost these
  // values would go unnoticed.
  backend->setDecodeParams(3, 7);
  const std::string bytes = legacyClassifierBytes(*backend);
  auto loaded_base = testing::backendFromLegacyBytes(bytes);
  auto* loaded = dynamic_cast<PAXMachClassifier*>(loaded_base.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->defaultTopKToReturn(), 3U);
  EXPECT_EQ(loaded->numBucketsToEval(), 7U);
  EXPECT_EQ(loaded->machSamplingThreshold(), 0.01F);
  // The featurizer and the classifier must hold the same label block, not two equal ones.
  // Otherwise a later index change made through one would not reach the other, and training would
  // label rows through the old index.
  EXPECT_EQ(loaded->datasetFactory()->trainingFeaturizer()->blockGroups()[1].blocks().at(0),
            loaded->machLabelBlock());
  EXPECT_EQ(loaded->machIndex()->numEntities(), 10U);

  ASSERT_TRUE(loaded->rlhfSampler());
  const auto& original = *backend->rlhfSampler();
  const auto& copy = *loaded->rlhfSampler();
  EXPECT_EQ(copy.maxDocs(), original.maxDocs());
  EXPECT_EQ(copy.maxSamplesPerDoc(), original.maxSamplesPerDoc());
  EXPECT_EQ(copy.docIds(), original.docIds());
  ASSERT_EQ(copy.samples().size(), original.samples().size());
  for (const auto& [doc, pairs] : original.samples()) {
    EXPECT_EQ(copy.samples().at(doc).size(), pairs.size());
  }
  // Every load starts the sampler's generator afresh.
  auto again = testing::backendFromLegacyBytes(bytes);
  // Draws from a copy, because drawing advances the sampler's generator. Two loads of the same
  // bytes must give the same sequence, which would fail if the first comparison used up numbers
  // from the sampler itself.
  auto draw = [](const RLHFSampler& sampler) {
    RLHFSampler fresh = sampler;
    std::vector<uint32_t> firsts;
    for (const auto& pair : fresh.balancingSamples(5)) {
      firsts.push_back(pair.second.active_neurons[0]);
    }
    return firsts;
  };
  EXPECT_EQ(draw(copy), draw(*dynamic_cast<PAXMachClassifier&>(*again).rlhfSampler()));

  const MapInputBatch rows{{{"text", "word3 filler"}}, {{"text", "word8 filler"}}};
  // Exact equality of ids and scores, so the weights have to survive the round trip bit for bit.
  EXPECT_EQ(loaded->predictImpl(rows, false, {}), backend->predictImpl(rows, false, {}));
  expectError<std::invalid_argument>([&] { loaded->toArchive(false); },
                                     "To archive is not supported for v1 mach.");
}

TEST(PAXMachClassifierPersistence, RefusedAndCorruptBodies) {
  auto backend = buildClassifier(10, fewHashes());
  // Any exception derived from std::exception is accepted, as long as its message mentions the
  // version.
  try {
    testing::backendFromLegacyBytes(legacyClassifierBytes(*backend, 4));
    ADD_FAILURE() << "a class version 4 body loaded";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("version"), std::string::npos) << error.what();
  }
  const std::string bytes = legacyClassifierBytes(*backend);
  // The step grows with the position: each length up to 16 is tried, then every second one, and
  // later ever fewer. The dense start covers the leading fields, while the number of loads stays
  // small for a large body.
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
    EXPECT_ANY_THROW(testing::backendFromLegacyBytes(bytes.substr(0, cut))) << cut;
  }
  for (size_t at = 0; at < bytes.size(); at += 1 + at / 32) {
    std::string flipped = bytes;
    // XOR with a value other than zero changes the byte in every case, so no round loads the
    // original bytes by accident.
    flipped[at] = static_cast<char>(flipped[at] ^ 0xA5);
    // A changed byte may land in a weight and still load, so both outcomes are accepted. What the
    // loop rules out is a crash or an exception of a foreign type.
    try {
      testing::backendFromLegacyBytes(flipped);
    } catch (const std::exception&) {
    }
  }
}

TEST(PAXMachClassifierConversion, RefusedModels) {
  auto two_inputs = buildClassifier(
      10, fewHashes(), true,
      {{"text", kestrin::testing::textType()}, {"kind", kestrin::testing::categoricalType()}});
  expectError<std::invalid_argument>(
      [&] { two_inputs->conversionRecord(); },
      "Introducing documents can only be used when PAX is configured with a single text input "
      "column and target column. The current model is configured with 2 input columns.");
  // A single input column passes the check on the column count, so the refusal here is about its
  // type.
  auto dated = buildClassifier(10, fewHashes(), true, {{"day", std::make_shared<DateDataType>()}});
  expectError<std::invalid_argument>([&] { dated->conversionRecord(); },
                                     "Cannot convert non text based models.");
}

// Converts a trained classifier and compares the top label for each class row. The record and the
// upgraded backend refer to the same model and index as the older one, so training one of them
// afterwards would affect the other.
TEST(PAXMachClassifierConversion, TheUpgradePredictsAsTheOlderBackend) {
  ArgumentMap options = fewHashes();
  options.set("rlhf", true);
  auto backend = trained(10, options);
  const MachConversionRecord record = backend->conversionRecord();
  EXPECT_EQ(record.classifier, backend->classifier());
  EXPECT_EQ(record.mach_index, backend->machIndex());
  EXPECT_EQ(record.text_column, "text");
  EXPECT_EQ(record.label_column, "id");
  EXPECT_EQ(record.feature_hash_range, 1000U);
  ASSERT_TRUE(record.rlhf_sampler);
  EXPECT_EQ(record.rlhf_sampler->docIds(), backend->rlhfSampler()->docIds());

  auto upgraded = PAXMach::upgrade(record);
  EXPECT_EQ(upgraded->model(), backend->model());
  EXPECT_EQ(upgraded->getIndex(), backend->getIndex());

  MapInputBatch rows;
  for (uint32_t id = 0; id < 10; id++) {
    rows.push_back({{"text", "word" + std::to_string(id) + " filler"}});
  }
  const auto older = backend->predictImpl(rows, false, 1);
  const auto newer = upgraded->predictImpl(rows, false, false, 1);
  ASSERT_EQ(older.size(), newer.size());
  for (size_t row = 0; row < rows.size(); row++) {
    // Guards the access to element 0 below. Only the ids are compared, not the scores.
    ASSERT_FALSE(older[row].empty());
    EXPECT_EQ(newer[row].at(0).first, older[row][0].first) << row;
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
