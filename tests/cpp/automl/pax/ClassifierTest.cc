/*
 * Tests the classifier around a single-output model: training, the decision threshold for two
 * classes, prediction forms, saving and loading, and model replacement. Most tests write a small
 * CSV to the temporary directory, stream it through a column loader and train for two epochs; one
 * uses the block pipeline instead. The threshold links many of them: training with metrics on two
 * classes tunes it, predictedClass then decides by it, and the archives carry it. Saved forms are
 * checked both as archive trees and as the older binary body, which can be read but not written.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/Classifier.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/Serialization.h"
#include "automl/pax/BackendFixtures.h"
#include "automl/pax/LegacyClassifierBody.h"
#include "automl/pax/ModelConstruction.h"
#include "common/BinaryBytes.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/IdBlock.h"
#include "common/MemoryLimit.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/tabular/StringHash.h"
#include "dataset/FileDataSource.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/PatchSum.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/random/Random.h"

namespace kestrin::automl::pax::utils {

namespace {

using kestrin::testing::expectError;

constexpr uint32_t kInputDim = 64;
constexpr size_t kBatchSize = 16;

// Rows whose class is told by one word among filler words.
std::string writeClassCsv(const std::string& name, uint32_t n_classes, size_t rows) {
  // File names must differ between tests that may run at once, since a later call with the same
  // name overwrites the file.
  const std::string path = ::testing::TempDir() + name;
  std::ofstream file(path);
  file << "tokens,label\n";
  // The constant seed gives the same rows for the same arguments, so runs can be compared.
  std::mt19937 generator(11);
  for (size_t row = 0; row < rows; row++) {
    const uint32_t label = random::uniformInt<uint32_t>(generator, 0, n_classes - 1);
    file << "filler" << random::uniformInt(generator, 0, 9) << " word" << label << " noise"
         << random::uniformInt(generator, 0, 9) << "," << label << "\n";
  }
  return path;
}

// Words are split on spaces and hashed to ids within kInputDim, and labels are cast to ids of
// n_classes. Shuffling is off, so batches follow the order of the file. A test asks for a new
// loader for each pass instead of reusing one.
data::LoaderPtr classLoader(const std::string& path, uint32_t n_classes) {
  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::StringHash>("tokens", "token_ids", kInputDim, ' ', 5),
      std::make_shared<data::CastToValue<uint32_t>>("label", "label_ids", n_classes)});
  return std::make_shared<data::Loader>(
      std::make_shared<data::CsvIterator>(path, ',', kBatchSize), pipeline, nullptr,
      std::vector<data::OutputColumns>{data::OutputColumns("token_ids")},
      std::vector<data::OutputColumns>{data::OutputColumns("label_ids")}, kBatchSize,
      /*shuffle=*/false, /*verbose=*/false, /*shuffle_buffer_size=*/0, /*shuffle_seed=*/1);
}

// The flags follow the order spelled out in ClassificationHeadTest.cc: no sigmoid, no tanh, both
// biases on, no extra label, no normalisation. The output is therefore a softmax and the embedding
// is 16 wide.
vorn::ModelPtr smallModel(uint32_t n_classes) {
  return defaultModel(kInputDim, 16, n_classes, false, false, true, true, false, false);
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// Trains for two epochs at a learning rate of 0.01 without validation data. Only the metrics vary,
// because they decide whether a threshold is tuned for two classes.
vorn::History trainWith(Classifier& classifier, const data::LoaderPtr& data,
                        const std::vector<std::string>& metrics) {
  return classifier.train(data, 0.01, 2, metrics, nullptr, {}, {}, quiet(), nullptr, {});
}

// A tree as a loader meets it: written to bytes and read back.
ar::ArchivePtr reread(const ar::ArchivePtr& tree) {
  // Going through bytes, rather than handing over the tree in memory, also covers what the
  // serialised form keeps.
  std::stringstream bytes;
  ar::serialize(tree, bytes);
  return ar::deserialize(bytes);
}

vorn::TensorList oneRow(std::vector<uint32_t> ids) {
  // Every id gets the weight 1, and the row has exactly as many entries as ids are given.
  const std::vector<float> ones(ids.size(), 1.0F);
  return {vorn::Tensor::fromArray(ids.data(), ones.data(), 1, kInputDim, ids.size(), false)};
}

VornVector dense(std::vector<float> values) { return VornVector::makeDenseVector(values); }

TEST(ClassifierTest, WrapsOnlySingleOutputModels) {
  auto model = testing::twoOutputModel(8, 2);
  expectError<std::invalid_argument>([&] { Classifier(model, false); },
                                     "Classifier utility is intended for single output models.");

  Classifier classifier(smallModel(3), true);
  // The computations come in execution order: the input at 0, the embedding at 1 and the output at
  // 2.
  EXPECT_EQ(classifier.emb(), classifier.model()->allComputations()[1]);
}

TEST(ClassifierTest, TwoClassTrainingTunesAndUsesTheThreshold) {
  Classifier classifier(smallModel(2), false);
  const std::string path = writeClassCsv("two_classes.csv", 2, 200);
  vorn::History history = trainWith(classifier, classLoader(path, 2), {"categorical_accuracy"});
  // The history holds one value for each of the two epochs.
  EXPECT_EQ(history.at("train_categorical_accuracy").size(), 2u);
  ASSERT_TRUE(classifier.binaryPredictionThreshold());
  const float threshold = *classifier.binaryPredictionThreshold();

  // The threshold, not the highest activation, decides.
  EXPECT_EQ(classifier.predictedClass(dense({1.0F, threshold})), 1u);
  // Together with the line above this pins the comparison: class 1 is chosen when its activation
  // is equal to the threshold, and class 0 when it is 0.0005 below, whatever class 0 scored.
  EXPECT_EQ(classifier.predictedClass(dense({0.0F, threshold - 0.0005F})), 0u);
  auto tree = classifier.toArchive(false);
  EXPECT_FLOAT_EQ(tree->getAs<float>("binary_prediction_threshold"), threshold);
}

TEST(ClassifierTest, NoThresholdWithoutMetricsOrBeyondTwoClasses) {
  Classifier no_metrics(smallModel(2), false);
  trainWith(no_metrics, classLoader(writeClassCsv("no_metrics.csv", 2, 64), 2), {});
  EXPECT_FALSE(no_metrics.binaryPredictionThreshold());
  // An unset threshold is left out of the tree altogether, so a reader has to test for the key
  // before it asks for the value.
  EXPECT_FALSE(no_metrics.toArchive(false)->contains("binary_prediction_threshold"));
  // Without a threshold the highest activation wins, here 0.8 for class 1.
  EXPECT_EQ(no_metrics.predictedClass(dense({0.2F, 0.8F})), 1u);

  Classifier three_classes(smallModel(3), false);
  trainWith(three_classes, classLoader(writeClassCsv("three.csv", 3, 64), 3),
            {"categorical_accuracy"});
  EXPECT_FALSE(three_classes.binaryPredictionThreshold());
}

TEST(ClassifierTest, UntunableMetricFailsTheSearchAfterTraining) {
  Classifier classifier(smallModel(2), false);
  // Copied before training, so that the comparison further down can show that the weights moved.
  const std::vector<float> initial = classifier.model()->getFlattenedParameters();
  const auto data = classLoader(writeClassCsv("loss_metric.csv", 2, 64), 2);
  // The loss metric does not stop the epochs themselves; the error comes from the threshold search
  // that follows them. A caller that catches it holds a trained model.
  expectError<std::invalid_argument>([&] { trainWith(classifier, data, {"loss"}); },
                                     "'loss' is not a valid metric.");
  // Training ran its epochs and stays done; only the threshold is missing.
  EXPECT_EQ(classifier.model()->epochs(), 2u);
  EXPECT_GT(classifier.model()->trainSteps(), 0u);
  EXPECT_NE(classifier.model()->getFlattenedParameters(), initial);
  EXPECT_FALSE(classifier.binaryPredictionThreshold());

  // Three classes are never tuned, so "loss" trains.
  Classifier three_classes(smallModel(3), false);
  trainWith(three_classes, classLoader(writeClassCsv("loss_three.csv", 3, 64), 3), {"loss"});
  EXPECT_GT(three_classes.model()->trainSteps(), 0u);
}

TEST(ClassifierTest, ValidationMetricsWithoutDataAreRefusedOnlyWhereTheSearchReadsThem) {
  const std::vector<std::string> accuracy = {"categorical_accuracy"};
  Classifier two_classes(smallModel(2), false);
  expectError<std::invalid_argument>(
      [&] {
        // The validation data is null while a validation metric is named, and with two classes the
        // search would need that data.
        two_classes.train(classLoader(writeClassCsv("no_val.csv", 2, 32), 2), 0.01, 1, {}, nullptr,
                          accuracy, {}, quiet(), nullptr, {});
      },
      "Validation metrics were given without validation data.");
  // No step was taken, so this refusal comes before training, unlike the one for a metric that
  // cannot be tuned.
  EXPECT_EQ(two_classes.model()->trainSteps(), 0u);

  // Beyond two classes nothing is tuned: training skips validation.
  Classifier three_classes(smallModel(3), false);
  vorn::History history =
      three_classes.train(classLoader(writeClassCsv("no_val_three.csv", 3, 32), 3), 0.01, 1,
                          accuracy, nullptr, accuracy, {}, quiet(), nullptr, {});
  EXPECT_EQ(history.at("train_categorical_accuracy").size(), 1u);
  // The validation metric is dropped without an error, so its key is absent from the history
  // rather than empty.
  EXPECT_FALSE(history.contains("val_categorical_accuracy"));
  EXPECT_GT(three_classes.model()->trainSteps(), 0u);
}

// The block pipeline's loader over rows of (token id, class).
std::shared_ptr<dataset::DatasetLoader> blockLoader(const std::string& name, size_t rows) {
  const std::string path = ::testing::TempDir() + name;
  {
    // The inner scope closes the file, and so flushes it, before the data source below opens the
    // same path.
    std::ofstream file(path);
    for (size_t row = 0; row < rows; row++) {
      // The token id tells the class, since row % 8 and row % 2 have the same parity: rows 5 and
      // 13 both give "15,1". The largest id is 7 * 3 = 21, well within kInputDim.
      file << (row % 8) * 3 << "," << row % 2 << "\n";
    }
  }
  // The groups are in order: first the input ids from column 0, then the labels from column 1 with
  // a dimension of 2.
  std::vector<dataset::BlockGroup> groups;
  groups.emplace_back(std::vector<dataset::BlockPtr>{std::make_shared<kestrin::testing::IdBlock>(
      std::vector<dataset::ColumnIdentifier>{dataset::ColumnIdentifier(uint32_t{0})}, kInputDim)});
  groups.emplace_back(std::vector<dataset::BlockPtr>{std::make_shared<kestrin::testing::IdBlock>(
      std::vector<dataset::ColumnIdentifier>{dataset::ColumnIdentifier(uint32_t{1})}, 2)});
  return std::make_shared<dataset::DatasetLoader>(
      std::make_shared<dataset::FileDataSource>(path),
      std::make_shared<dataset::TabularFeaturizer>(std::move(groups)), /*shuffle=*/false);
}

TEST(ClassifierTest, EvaluatesAndTrainsOverEitherPipelineWithoutTuningBlocks) {
  Classifier classifier(smallModel(2), false);
  TrainOptions options = quiet();
  // The block loader is built without a batch size, so it comes from the options; the column
  // loader carries its own.
  options.batch_size = 8;
  vorn::History history = classifier.train(
      blockLoader("block_train.csv", 64), 0.01, 2, {"categorical_accuracy"},
      blockLoader("block_val.csv", 16), {"categorical_accuracy"}, {}, options, nullptr, {});
  EXPECT_EQ(history.at("train_categorical_accuracy").size(), 2u);
  EXPECT_FALSE(history.at("val_categorical_accuracy").empty());
  // Two classes and a metric would bring a threshold with the column pipeline, but training over
  // blocks leaves it unset.
  EXPECT_FALSE(classifier.binaryPredictionThreshold());

  vorn::History blocks = classifier.evaluate(blockLoader("block_eval.csv", 16),
                                             {"categorical_accuracy"}, false, false, {});
  EXPECT_EQ(blocks.at("val_categorical_accuracy").size(), 1u);
  // The same classifier then evaluates a column loader, so the pipeline used in training does not
  // tie it to that kind of data.
  vorn::History columns =
      classifier.evaluate(classLoader(writeClassCsv("column_eval.csv", 2, 32), 2),
                          {"categorical_accuracy"}, false, false, {});
  EXPECT_EQ(columns.at("val_categorical_accuracy").size(), 1u);
}

TEST(ClassifierTest, TunedThresholdIsTheSameAtAnyThreadCount) {
  Classifier classifier(smallModel(2), false);
  const std::string path = writeClassCsv("threads.csv", 2, 300);
  // Training without metrics tunes nothing, so the threshold comes only from the direct calls
  // below.
  trainWith(classifier, classLoader(path, 2), {});
  std::vector<std::optional<float>> thresholds;
  // The thread count is a setting of the whole process, so it is put back after the loop to keep
  // it from leaking into later tests.
  const int threads_before = omp_get_max_threads();
  for (int threads : {1, 2, 8}) {
    omp_set_num_threads(threads);
    // Each round reads the file through a new loader, so all three searches see the same rows in
    // the same order.
    thresholds.push_back(
        classifier.tuneBinaryThreshold(classLoader(path, 2), "categorical_accuracy"));
  }
  omp_set_num_threads(threads_before);
  // Checked first because three empty optionals would also compare equal.
  ASSERT_TRUE(thresholds[0]);
  // The comparison is exact: the search must not depend on how rows are split among threads.
  EXPECT_EQ(thresholds[1], thresholds[0]);
  EXPECT_EQ(thresholds[2], thresholds[0]);

  const std::string empty = ::testing::TempDir() + "empty_classes.csv";
  // Only the header is written, and the temporary stream closes at the end of the statement, so
  // the loader finds a complete file without rows.
  std::ofstream(empty) << "tokens,label\n";
  expectError<std::invalid_argument>(
      [&] { classifier.tuneBinaryThreshold(classLoader(empty, 2), "categorical_accuracy"); },
      "No data found for training.");
}

TEST(ClassifierTest, ClassesWithASetThreshold) {
  // The tree is opened as a map so that a threshold can be added by hand, which gives a known
  // value without training.
  auto tree = std::static_pointer_cast<ar::Map>(Classifier(smallModel(2), false).toArchive(false));
  tree->set("binary_prediction_threshold", ar::f32(0.4F));
  auto classifier = Classifier::fromArchive(*reread(tree));
  EXPECT_EQ(classifier->predictedClass(dense({0.65F, 0.35F})), 0u);
  // Class 1 wins at exactly 0.4 although class 0 has the higher activation of 0.6; in the line
  // above 0.35 falls short.
  EXPECT_EQ(classifier->predictedClass(dense({0.6F, 0.4F})), 1u);
  // A comparison with NaN is false, so a NaN activation for class 1 falls back to class 0.
  EXPECT_EQ(classifier->predictedClass(dense({0.6F, std::nanf("")})), 0u);
}

TEST(ClassifierTest, PredictionForms) {
  Classifier classifier(smallModel(5), false);
  const vorn::TensorList row = oneRow({1, 7});

  // The flags after the inputs are sparse inference, class ids instead of activations, and a
  // single row instead of a batch. They pick the alternative of the result, and std::get throws if
  // it is another one.
  auto single = std::get<ClassIds>(classifier.predict(row, false, true, true, std::nullopt));
  EXPECT_TRUE(single.single);
  auto batch = std::get<ClassIds>(classifier.predict(row, false, true, false, std::nullopt));
  EXPECT_FALSE(batch.single);
  // The single flag only marks the form of the result; the ids are the same.
  EXPECT_EQ(batch.ids, single.ids);

  auto activations =
      std::get<Activations>(classifier.predict(row, false, false, true, std::nullopt));
  EXPECT_EQ(activations.width, 5u);
  // Without top_k the activations cover every class in order, so no ids are needed to label them.
  EXPECT_FALSE(activations.ids);

  // Asking for all 5 classes is the largest top_k allowed. The values then come sorted from high
  // to low with their ids, and the first id is the predicted class.
  auto all = std::get<Activations>(classifier.predict(row, false, false, true, 5));
  ASSERT_TRUE(all.ids);
  EXPECT_EQ(all.ids->size(), 5u);
  EXPECT_EQ(all.ids->front(), single.ids.front());
  for (size_t i = 1; i < all.values.size(); i++) {
    EXPECT_GE(all.values[i - 1], all.values[i]);
  }

  // The two values lie just outside the valid range of 1 to 5.
  for (uint32_t top_k : {0u, 6u}) {
    expectError<std::runtime_error>(
        [&] { classifier.predict(row, false, false, true, top_k); },
        "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
  }

  // With sparse inference only part of the 1000 neurons is computed, so a top_k of 1000 passes the
  // limit on classes but not the one on active neurons.
  Classifier sparse(smallModel(1000), false);
  expectError<std::runtime_error>(
      [&] { sparse.predict(row, true, false, true, 1000); },
      "top_k value is invalid.  top_k <= number of target classes * sparsity");

  Activations embedding = classifier.embedding(row);
  EXPECT_EQ(embedding.width, 16u);
  EXPECT_EQ(embedding.rows, 1u);
}

// The input summed into a dense vector, the embedding, then a dense output:
// every op before the output has an older binary form of its own.
vorn::ModelPtr patchSumModel() {
  auto input = vorn::Input::make(kInputDim);
  // A single patch as wide as the input keeps the width, which is why the output layer takes
  // kInputDim inputs.
  auto hidden = vorn::PatchSum::make(1, kInputDim)->apply({input});
  auto output = vorn::FullyConnected::make(2, kInputDim, 1.0, "softmax", nullptr, true, 4, 100)
                    ->apply(hidden);
  return vorn::Model::make({input}, {output},
                           {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(2))}, {},
                           vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

std::string legacyBytes(const LegacyClassifierBody& body) {
  return kestrin::testing::binaryBytes(std::make_shared<LegacyClassifierBody>(body));
}

// The bytes were written from a LegacyClassifierBody but are read as a Classifier, so the body
// must list its fields in the order the classifier reads them.
ClassifierPtr fromLegacyBytes(const std::string& bytes) {
  return kestrin::testing::pointerFromBinaryBytes<Classifier>(bytes);
}

// Turns a classifier into comparable bytes, so one string comparison covers everything the tree
// stores.
std::string treeBytes(const Classifier& classifier) {
  std::ostringstream stream;
  ar::serialize(classifier.toArchive(false), stream);
  return stream.str();
}

TEST(ClassifierTest, SavedFormsKeepModelEmbeddingAndFlags) {
  Classifier original(patchSumModel(), true);
  const vorn::TensorList row = oneRow({3, 9});
  // Computed before any saving, as the reference for the copy that is read back.
  const auto expected =
      std::get<Activations>(original.predict(row, false, false, true, std::nullopt));

  auto from_tree = Classifier::fromArchive(*reread(original.toArchive(true)));
  EXPECT_EQ(std::get<Activations>(from_tree->predict(row, false, false, true, std::nullopt)).values,
            expected.values);
  EXPECT_EQ(from_tree->emb()->name(), original.emb()->name());
  EXPECT_TRUE(from_tree->freezeHashTables());
  EXPECT_FALSE(from_tree->binaryPredictionThreshold());

  const LegacyClassifierBody body{original.model(), original.emb(), true, std::nullopt};
  const std::string absent = legacyBytes(body);
  // Cereal writes an optional as a flag that is true when it is empty, so a missing threshold ends
  // the body with a single byte of 1.
  EXPECT_EQ(absent.back(), '\x01');
  auto from_legacy = fromLegacyBytes(absent);
  EXPECT_EQ(treeBytes(*from_legacy), treeBytes(original));
  // This compares pointers: the loaded embedding must be the node inside the loaded model, not a
  // second copy that would stay behind when the model runs.
  EXPECT_EQ(from_legacy->emb(), from_legacy->model()->getComputation(original.emb()->name()));

  // A body without its embedding takes the one construction takes.
  LegacyClassifierBody without_emb = body;
  without_emb.emb = nullptr;
  EXPECT_EQ(fromLegacyBytes(legacyBytes(without_emb))->emb()->name(), original.emb()->name());

  LegacyClassifierBody with_threshold = body;
  with_threshold.threshold = 0.25F;
  const std::string present = legacyBytes(with_threshold);
  // A present threshold adds the 4 bytes of a float after the flag, and the flag in the same place
  // turns to 0.
  ASSERT_EQ(present.size(), absent.size() + 4);
  EXPECT_EQ(present[absent.size() - 1], '\0');
  EXPECT_EQ(fromLegacyBytes(present)->binaryPredictionThreshold(), 0.25F);

  // A truncation anywhere fails as a read, never as a crash.
  for (size_t size : {size_t{0}, size_t{4}, absent.size() / 2, absent.size() - 1}) {
    // The longest cut drops just the final flag byte, so even a body complete up to its threshold
    // has to be refused.
    EXPECT_THROW(fromLegacyBytes(absent.substr(0, size)), std::exception) << size;
  }

  std::ostringstream sink;
  ar::BinaryOutputArchive archive(sink);
  // Writing a classifier through the binary archive throws, so new saves have to go through
  // toArchive.
  EXPECT_THROW(archive(from_legacy), std::exception);
}

TEST(ClassifierTest, ReplacingTheModelTakesItsEmbedding) {
  Classifier classifier(smallModel(3), false);
  // Normalisation is switched on here, which adds a computation after the embedding. The
  // classifier's embedding therefore moves from position 1 to position 2.
  vorn::ModelPtr replacement =
      defaultModel(kInputDim, 16, 3, false, false, true, true, false, true);
  classifier.setModel(replacement);
  EXPECT_EQ(classifier.model(), replacement);
  EXPECT_EQ(classifier.emb(), replacement->allComputations()[2]);
  expectError<std::invalid_argument>([&] { classifier.setModel(smallModel(4)); },
                                     "Output dim mismatch in set_model.");
  // The refused model with 4 outputs has left the earlier replacement in place.
  EXPECT_EQ(classifier.model(), replacement);
}

TEST(ClassifierTest, ASavedLayerCannotMakeTheLoaderBuildHugeHashTables) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  // 2.5 kB holding a layer of 10 neurons stored without its index at
  // sparsity 1e-6, whose autotuned tables would take 4.5 GB.
  const std::string bytes =
      kestrin::testing::corpusFile("automl_backend", "fc_autotuned_huge_tables_tree", 1);
  // An empty string would mean that the sample was not found, and the memory check below would
  // then say nothing about the layer.
  ASSERT_FALSE(bytes.empty());
  auto read = [&] {
    std::istringstream stream(bytes);
    Classifier::fromArchive(*ar::deserialize(stream));
  };
  // Reading builds no tables for the layer, whatever the rest of the file
  // holds.
  ASSERT_TRUE(kestrin::testing::runsWithinMemory(64 << 20, [&] {
    // One thread keeps the stacks of OpenMP workers out of the address space, which is limited to
    // 64 << 20 = 67108864 bytes, far below the 4.5 GB of the tables.
    omp_set_num_threads(1);
    read();
  }));
}

}  // namespace
}  // namespace kestrin::automl::pax::utils
