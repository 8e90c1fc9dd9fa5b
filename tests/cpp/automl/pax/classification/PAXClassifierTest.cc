/*
 * Exercises the classifier backend from construction to reloading: target checks, the mapping
 * between class names and ids, keyword reading, batch sizes, threshold tuning, output sparsity and
 * archives. Class naming runs through many of the tests: a string target hands out ids as labels
 * are met in training or queries until n_classes is used up, while an integer target takes ids as
 * given. That vocabulary changes with use, so the order of calls inside a test matters.
 * Predictions and class names are compared before and after saving, both for the current archive
 * tree and for the older byte layout.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/classification/PAXClassifier.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "archive/Serialization.h"
#include "automl/TrackingTable.h"
#include "automl/config/ConfigFile.h"
#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/classification/ClassificationFixtures.h"
#include "automl/pax/classification/LegacyClassifierBytes.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::labelledLines;
using testing::legacyClassifierBytes;
using testing::rowsOf;
using testing::source;
using testing::targetType;
using testing::textClassifier;

const std::string kStringOnIntegerTarget =
    "Received a string but integer_target is set to True. Target must be passed in as an integer.";

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

std::vector<float> activations(PAXBackend& backend, const MapInputBatch& rows) {
  // The third argument picks the result type: false gives activations and true gives class ids, so
  // std::get would throw on the other choice.
  return std::get<Activations>(backend.predictBatch(rows, false, false, std::nullopt, {})).values;
}

// A tree as it comes back from its bytes, as every load sees it.
ar::ArchivePtr reread(const ar::ArchivePtr& tree) {
  std::stringstream stream;
  ar::serialize(tree, stream);
  return ar::deserialize(stream);
}

ClassIds predictedClasses(PAXBackend& backend, const MapInputBatch& rows) {
  return std::get<ClassIds>(backend.predictBatch(rows, false, true, std::nullopt, {}));
}

TEST(PAXClassifierTest, ConstructionChecksTheTargetFirst) {
  ::testing::internal::CaptureStdout();
  // Output is captured to show that a bad target is refused before the start-up message is
  // printed.
  expectError<std::invalid_argument>(
      [] { textClassifier(targetType(std::nullopt)); },
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  expectError<std::invalid_argument>([] { textClassifier(targetType(3, "float")); },
                                     "Invalid categorical type. Must be either 'int' or 'str'.");

  ::testing::internal::CaptureStdout();
  textClassifier(targetType(3));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for Classification\n");
}

TEST(PAXClassifierTest, StringTargetNumbersNamesAsTheyAppear) {
  auto backend = textClassifier(targetType(3));
  // No labelled row yet: answers as an integer target.
  EXPECT_EQ(backend->className(7), "7");
  // Passes only because no name has been recorded so far; the same call on the same backend is
  // refused at the end of the test.
  backend->verifyCanDistribute();
  expectError<std::invalid_argument>([&] { backend->entityEmbedding(Label("a")); },
                                     kStringOnIntegerTarget);

  // Two of the three ids are taken here, leaving id 2 without a name. The next batch reuses the id
  // of b and gives 2 to c.
  backend->trainBatch(rowsOf({"x y", "y z"}, {"b", "a"}), 0.01);
  EXPECT_EQ(backend->className(2), "[UNSEEN CLASS]");
  backend->trainBatch(rowsOf({"x y", "z"}, {"b", "c"}), 0.01);
  std::set<std::string> names;
  // Collects the names in a set, so the test does not depend on whether a or b got id 0, while the
  // round trip from id to name to id pins each pair.
  for (uint32_t id = 0; id < 3; id++) {
    names.insert(backend->className(id));
    EXPECT_EQ(backend->labelToClassId(Label(backend->className(id))), id);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));

  EXPECT_THROW(backend->trainBatch(rowsOf({"w"}, {"d"}), 0.01), std::invalid_argument);
  expectError<std::invalid_argument>(
      [&] { backend->labelToClassId(Label("d")); },
      "StringBufferOverflow: Cannot assign id to a new string 'd'. The buffer has reached its "
      "maximum size of 3.");
  expectError<std::invalid_argument>(
      [&] { backend->labelToClassId(Label(uint32_t{1})); },
      "Received an integer but integer_target is set to False (it is False by default). Target "
      "must be passed in as a string.");
  expectError<std::invalid_argument>(
      [&] { backend->verifyCanDistribute(); },
      "PAX with a categorical target cannot be trained in distributed setting without type='int' "
      "for the target. Please convert the categorical target column into an integer target to "
      "train PAX in a distributed setting.");
}

TEST(PAXClassifierTest, QueriesAddNewClassNamesWhileThereIsRoom) {
  auto backend = textClassifier(targetType(4));
  // Training takes ids 0 and 1, which leaves 2 and 3 for the two names that are first seen in
  // queries.
  backend->trainBatch(rowsOf({"x", "y"}, {"b", "a"}), 0.01);
  EXPECT_FALSE(backend->explain({{"text", "x"}}, Label("zz")).empty());
  EXPECT_EQ(backend->className(2), "zz");
  const auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend->model()->outputs().at(0)->op());
  // The lookup of yy assigns id 3 first, so the embedding returned is the weight row of output
  // neuron 3, a class without training rows.
  EXPECT_EQ(std::get<Activations>(backend->entityEmbedding(Label("yy"))).values,
            output->kernel()->neuronWeights(3));
  EXPECT_EQ(backend->className(3), "yy");
  // Known names keep their ids; once full, a new name is refused.
  EXPECT_EQ(backend->labelToClassId(Label("zz")), 2U);
  expectError<std::invalid_argument>(
      [&] { backend->entityEmbedding(Label("ww")); },
      "StringBufferOverflow: Cannot assign id to a new string 'ww'. The buffer has reached its "
      "maximum size of 4.");
}

TEST(PAXClassifierTest, IntegerTargetTakesIdsAsTheyAre) {
  auto backend = textClassifier(targetType(6, "int"));
  EXPECT_EQ(backend->className(4), "4");
  expectError<std::invalid_argument>([&] { backend->entityEmbedding(Label("4")); },
                                     kStringOnIntegerTarget);
  const auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend->model()->outputs().at(0)->op());
  const auto row = std::get<Activations>(backend->entityEmbedding(Label(uint32_t{4})));
  EXPECT_EQ(row.values, output->kernel()->neuronWeights(4));
  EXPECT_EQ(row.width, 16u);
  backend->verifyCanDistribute();
}

TEST(PAXClassifierTest, DelimitedIntegerTargetSharesTheLabelWeight) {
  auto backend = textClassifier(targetType(6, "int", ';'));
  auto [inputs, labels] = backend->featurizer()->featurizeTrainingBatch(rowsOf({"x"}, {"1;3"}));
  const VornVector& label = labels.at(0)->getVector(0);
  ASSERT_EQ(label.len, 2u);
  EXPECT_EQ(std::set<uint32_t>(label.active_neurons, label.active_neurons + 2),
            (std::set<uint32_t>{1, 3}));
  // Two labels in one cell get 1 / 2 each, so the row's label weights still add up to 1.
  EXPECT_FLOAT_EQ(label.activations[0], 0.5F);
  EXPECT_FLOAT_EQ(label.activations[1], 0.5F);
}

// Keywords another backend reads are never converted here, and those this
// one reads are converted when it reads them, failing as their conversion
// fails.
TEST(PAXClassifierTest, ReadsOnlyTheKeywordsItUses) {
  std::vector<std::string> read;
  // Makes a conversion that records its key and then throws, so any read shows up both as an error
  // and in the list. The key pointer is captured by value because the parameter is gone by the
  // time the conversion runs.
  auto refusing = [&read](const char* key) {
    return [&read, key]() -> std::optional<uint32_t> {
      read.emplace_back(key);
      throw std::runtime_error(std::string("cannot convert ") + key);
    };
  };
  CallOptions foreign;
  foreign.top_k = CallOption<uint32_t>::deferred(refusing("top_k"));
  // This one converts without error, so an unwanted read would show only in the recorded list.
  foreign.threshold = CallOption<float>::deferred([&read]() -> std::optional<float> {
    read.emplace_back("threshold");
    return 0.5F;
  });
  auto backend = textClassifier(targetType(4, "int"));
  EXPECT_NO_THROW(backend->train(source(labelledLines(20, 4)), 0.01, 1, {}, nullptr, {}, {},
                                 quiet(), nullptr, foreign, {}));
  EXPECT_NO_THROW(backend->evaluate(source(labelledLines(20, 4)), {}, false, false, foreign, {}));
  EXPECT_TRUE(read.empty());

  CallOptions own;
  // No validation data is passed to train, yet this keyword is still read and its error reaches
  // the caller.
  own.use_splade_in_validation = CallOption<bool>::deferred([&read]() -> std::optional<bool> {
    read.emplace_back("use_splade_in_validation");
    throw std::runtime_error("cannot convert use_splade_in_validation");
  });
  expectError<std::runtime_error>(
      [&] {
        backend->train(source(labelledLines(20, 4)), 0.01, 1, {}, nullptr, {}, {}, quiet(), nullptr,
                       own, {});
      },
      "cannot convert use_splade_in_validation");
  EXPECT_EQ(read, std::vector<std::string>{"use_splade_in_validation"});
}

// Counts finished training batches through the callback hook. The test keeps its own shared
// pointer, so the count can be read once train has returned.
class BatchCounter final : public vorn::callbacks::Callback {
 public:
  void onBatchEnd() final { batches++; }
  size_t batches = 0;
};

TEST(PAXClassifierTest, TrainsInBatchesOfTheOptionsSize) {
  // 250 rows at 100 per batch make 100, 100 and 50, so three batches; with no size given, all 250
  // fit in one.
  for (const auto& [batch_size, expected] :
       std::vector<std::pair<std::optional<size_t>, size_t>>{{100, 3}, {std::nullopt, 1}}) {
    auto backend = textClassifier(targetType(4, "int"));
    auto counter = std::make_shared<BatchCounter>();
    TrainOptions options = quiet();
    options.batch_size = batch_size;
    ::testing::internal::CaptureStdout();
    backend->train(source(labelledLines(250, 4)), 0.01, 1, {}, source(labelledLines(2100, 4)),
                   {"categorical_accuracy"}, {counter}, options, nullptr, {}, {});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(counter->batches, expected);
    // 2100 validation rows in batches of 2048.
    EXPECT_NE(printed.find("val_batches 2 "), std::string::npos) << printed;
  }
}

TEST(PAXClassifierTest, OnlyTrainingTunesTheThreshold) {
  auto backend = textClassifier(targetType(2, "int"));
  // An untrained two-class model has no threshold, and the archive then omits the key rather than
  // storing an empty value.
  EXPECT_FALSE(backend->toArchive(false)->contains("binary_prediction_threshold"));
  backend->train(source(labelledLines(200, 2)), 0.01, 2, {"categorical_accuracy"}, nullptr, {}, {},
                 quiet(), nullptr, {}, {});
  const std::optional<float> threshold = backend->classifier()->binaryPredictionThreshold();
  ASSERT_TRUE(threshold);
  EXPECT_TRUE(backend->toArchive(false)->contains("binary_prediction_threshold"));
  // The row contradicts the training data, where word1 was labelled 1, and the rate is high. The
  // weights may move, but the threshold must stay where train put it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      backend->trainBatch(rowsOf({"word1 filler"}, {"0"}), 0.5)));
  EXPECT_EQ(backend->classifier()->binaryPredictionThreshold(), threshold);
}

TEST(PAXClassifierTest, TemporalTrackingCannotBeDistributed) {
  ColumnDataTypes data_types = kestrin::testing::trackingTable();
  // An integer target passes the check on class names, so the temporal relationship is what causes
  // the refusal.
  auto target = targetType(3, "int");
  data_types["label"] = target;
  PAXClassifier backend(data_types, {{"user", {std::string("item")}}}, "label", *target,
                        testing::smallInput(), std::nullopt, testing::smallModelOptions());
  expectError<std::invalid_argument>(
      [&] { backend.verifyCanDistribute(); },
      "PAX with temporal relationships cannot be trained in a distributed setting.");
}

TEST(PAXClassifierTest, OutputSparsityNeedsAPlainFullyConnectedOutput) {
  auto backend = textClassifier(targetType(4, "int"));
  backend->setOutputSparsity(0.5, false);
  const auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend->model()->outputs().at(0)->op());
  EXPECT_FLOAT_EQ(output->kernel()->sparsity(), 0.5F);
}

TEST(PAXClassifierTest, ConfiguredModelWithoutFullyConnectedOutputIsRefused) {
  // The output is a relu activation after the fully connected layer.
  const std::string path = ::testing::TempDir() + "activation_output.config";
  {
    // Binary mode keeps the scrambled bytes from newline translation, and the enclosing block
    // closes the file before the constructor reads it.
    std::ofstream file(path, std::ios::binary);
    file << config::scrambleConfig(R"({"inputs": ["input"],
      "nodes": [
        {"name": "hidden", "type": "embedding", "dim": 8, "activation": "relu",
         "predecessor": "input"},
        {"name": "fc", "type": "fully_connected", "dim": 4, "sparsity": 1.0,
         "activation": "linear", "predecessor": "hidden"},
        {"name": "output", "type": "activation", "activation": "relu", "predecessor": "fc"}],
      "output": "output", "loss": "categoricalcrossentropyloss"})");
  }
  auto target = targetType(4, "int");
  // The model comes from the config at path, so no size options are given. Its fc layer is 4 wide
  // to agree with the four classes.
  PAXClassifier backend(testing::textTable(target), {}, "label", *target, testing::smallInput(),
                        path, {});
  // Held for comparison afterwards: a refused change must leave the same op object in the model.
  const vorn::OpPtr output = backend.model()->outputs().at(0)->op();
  expectError<std::runtime_error>(
      [&] { backend.setOutputSparsity(0.1, false); },
      "The method is only supported for classifiers that have a single fully connected layer "
      "output.");
  EXPECT_EQ(backend.model()->outputs().at(0)->op(), output);
  // A relu activation has no weight row for a class, so there is no embedding to return. The
  // export below is refused for the same architecture.
  expectError<std::invalid_argument>(
      [&] { backend.entityEmbedding(Label(uint32_t{1})); },
      "This PAX architecture currently doesn't support getting entity embeddings.");
  expectError<std::invalid_argument>(
      [&] { backend.saveCppClassifier(::testing::TempDir() + "never_written"); },
      "Model architecture is not compatible for use with CppClassifier.");
}

// A trained string-target backend and rows to compare predictions on.
struct Trained {
  std::unique_ptr<PAXClassifier> backend = textClassifier(targetType(3));
  // The labels are blank because these rows are only predicted on, never trained on.
  MapInputBatch rows = rowsOf({"word0 filler", "word1", "word2 filler"}, {"", "", ""});

  Trained() {
    backend->train(source(labelledLines(90, 3, {"red", "green", "blue"})), 0.05, 3, {}, nullptr, {},
                   {}, quiet(), nullptr, {}, {});
  }
};

TEST(PAXClassifierTest, ArchiveTreeKeepsVocabularyAndPredictions) {
  Trained trained;
  // Going through bytes makes the loaded model depend only on what the archive stores, not on
  // objects shared with the original tree.
  ar::ArchivePtr tree = reread(trained.backend->toArchive(true));
  EXPECT_EQ(tree->getAs<std::string>("type"), "pax_classifier");
  ::testing::internal::CaptureStdout();
  std::unique_ptr<PAXClassifier> loaded = PAXClassifier::fromArchive(*tree);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (uint32_t id = 0; id < 3; id++) {
    EXPECT_EQ(loaded->className(id), trained.backend->className(id));
  }
  EXPECT_EQ(predictedClasses(*loaded, trained.rows).ids,
            predictedClasses(*trained.backend, trained.rows).ids);
  // Activations are compared exactly, with no tolerance, so even a small rounding of the weights
  // on the way would fail.
  EXPECT_EQ(activations(*loaded, trained.rows), activations(*trained.backend, trained.rows));
}

TEST(PAXClassifierTest, OlderBodyIsReadAsTheTree) {
  Trained trained;
  const std::string bytes = legacyClassifierBytes(*trained.backend, 1);
  PAXBackendPtr loaded = testing::backendFromLegacyBytes(bytes);
  ASSERT_NE(dynamic_cast<PAXClassifier*>(loaded.get()), nullptr);
  for (uint32_t id = 0; id < 3; id++) {
    EXPECT_EQ(loaded->className(id), trained.backend->className(id));
  }
  EXPECT_EQ(activations(*loaded, trained.rows), activations(*trained.backend, trained.rows));

  // Version 1 is the one this reader accepts; the same body marked as version 2 is refused.
  EXPECT_THROW(testing::backendFromLegacyBytes(legacyClassifierBytes(*trained.backend, 2)),
               std::exception);
  // Cuts the bytes at nothing, within the first 60, at half and one short of the end; each has to
  // raise an error instead of giving a partly read backend.
  for (size_t size : {size_t{0}, size_t{10}, size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(testing::backendFromLegacyBytes(bytes.substr(0, size)), std::exception) << size;
  }
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  // The older layout can be read but not written: archiving the loaded pointer directly has to
  // fail.
  EXPECT_THROW(archive(loaded), std::exception);
}

}  // namespace
}  // namespace kestrin::automl::pax
