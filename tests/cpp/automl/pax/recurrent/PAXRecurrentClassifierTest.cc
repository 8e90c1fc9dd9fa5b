#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"

#include "automl/pax/recurrent/PAXRecurrentClassifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "archive/Map.h"
#include "automl/pax/LegacyBackendBytes.h"
#include "automl/types/TextDataType.h"
#include "common/ArchiveBytes.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

const std::string kNoVocabulary = "Cannot find vocab for key '__recurrent_vocab__'.";
const std::string kNoSparseInference =
    "PAX cannot use sparse inference when doing recurrent classification.";

std::unique_ptr<PAXRecurrentClassifier> recurrent(size_t n_classes, uint32_t max_length,
                                                  const UserTemporalRelationships& temporal = {}) {
  auto target = std::make_shared<SequenceDataType>(n_classes, ' ', max_length);
  const ColumnDataTypes types = {{"body", std::make_shared<TextDataType>("words", "none", true)},
                                 {"letters", target}};
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  ArgumentMap options;
  options.set("embedding_dimension", uint32_t{16});
  return std::make_unique<PAXRecurrentClassifier>(types, temporal, "letters", target, tabular,
                                                  std::nullopt, options);
}

DataSourcePtr rows(std::vector<std::string> lines) {
  lines.insert(lines.begin(), "body,letters");
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

// Gives the vocabulary "a", "b", "c" with the ids 0, 1, 2.
void learnVocabulary(PAXRecurrentClassifier& backend) {
  backend.recurrentFeaturizer()
      ->getDataLoader(rows({"x,a b c"}), 10, false, false, dataset::DatasetShuffleConfig(10, 1))
      ->all();
}

uint32_t idOf(const PAXRecurrentClassifier& backend, const std::string& element) {
  return *backend.recurrentFeaturizer()->vocabulary()->findUid(element);
}

// Makes the model answer `ids`, one per position whatever the input, with
// every score tied (so id 0) after them.
void script(PAXRecurrentClassifier& backend, const std::vector<uint32_t>& ids) {
  auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend.model()->outputs().at(0)->op());
  ASSERT_NE(output, nullptr);
  const uint32_t slice = output->dim() / backend.target()->maxLength().value();
  std::vector<float> weights(static_cast<size_t>(output->dim()) * output->inputDim(), 0.0F);
  std::vector<float> biases(output->dim(), 0.0F);
  for (size_t step = 0; step < ids.size(); step++) {
    biases[step * slice + ids[step]] = 5.0F;
  }
  output->setWeights(weights.data());
  output->setBiases(biases.data());
}

std::string predicted(PAXBackend& backend, const MapInput& sample = {{"body", "x"}}) {
  const Texts texts = std::get<Texts>(backend.predict(sample, false, true, std::nullopt, {}));
  EXPECT_TRUE(texts.single);
  return texts.values.at(0);
}

std::vector<std::string> predictedBatch(PAXBackend& backend, const MapInputBatch& samples) {
  const Texts texts = std::get<Texts>(backend.predictBatch(samples, false, false, 5, {}));
  EXPECT_FALSE(texts.single);
  return texts.values;
}

TEST(PAXRecurrentClassifierTest, ConstructionAndRefusals) {
  ::testing::internal::CaptureStdout();
  expectError<std::invalid_argument>(
      [] {
        recurrent(4, 5, {{"body", {std::string("letters")}}});
      },
      "PAX does not support temporal tracking when doing recurrent classification.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  auto backend = recurrent(4, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for Recurrence Classification\n");
  EXPECT_EQ(backend->model()->outputs().at(0)->dim(), 25U);
  EXPECT_TRUE(backend->freezeHashTables());
  expectError<std::invalid_argument>(
      [&] { backend->verifyCanDistribute(); },
      "PAX with a sequence target currently does not support distributed training.");
  expectError<std::runtime_error>([&] { backend->setModel(backend->model()); },
                                  notSupported("modifying underlying model").what());
  EXPECT_EQ(backend->featurizer(), nullptr);

  expectError<std::invalid_argument>([&] { predicted(*backend); }, kNoVocabulary);
  expectError<std::invalid_argument>(
      [&] {
        predictedBatch(*backend, {{{"body", "x"}}});
      },
      kNoVocabulary);

  learnVocabulary(*backend);
  const std::vector<std::function<void()>> sparse_calls = {
      [&] { backend->evaluate(rows({"x,a"}), {}, true, false, {}, {}); },
      [&] {
        backend->predict({{"body", "x"}}, true, false, std::nullopt, {});
      },
      [&] {
        backend->predictBatch({{{"body", "x"}}}, true, false, std::nullopt, {});
      }};
  for (const auto& call : sparse_calls) {
    expectError<std::invalid_argument>(call, kNoSparseInference);
  }
}

TEST(PAXRecurrentClassifierTest, TrainingRowsArePrefixesLabelledByPosition) {
  auto backend = recurrent(4, 5);
  learnVocabulary(*backend);
  const std::string two_then_zero =
      "x," + backend->recurrentFeaturizer()->vocabulary()->getString(2) + " " +
      backend->recurrentFeaturizer()->vocabulary()->getString(0);
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {two_then_zero, {2, 5, 14}},
      // No end row once the target fills every position.
      {"x,a b c a b", {0, 6, 12, 15, 21}},
      {"x,a b c a b c", {0, 6, 12, 15, 21}},
      {"x,", {4}},
  };
  for (const auto& [line, labels] : cases) {
    auto batches =
        backend->recurrentFeaturizer()
            ->getDataLoader(rows({line}), 100, false, false, dataset::DatasetShuffleConfig(10, 1))
            ->all();
    std::vector<uint32_t> found;
    for (const auto& ids : kestrin::testing::tensorIds(*batches.second.at(0).at(0))) {
      found.insert(found.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(found, labels) << line;
  }
}

TEST(PAXRecurrentClassifierTest, DecodesUntilTheEndMarker) {
  auto backend = recurrent(4, 5);
  learnVocabulary(*backend);
  const uint32_t a = idOf(*backend, "a");
  const uint32_t b = idOf(*backend, "b");
  const uint32_t c = idOf(*backend, "c");
  struct Case {
    std::vector<uint32_t> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{4}, ""},
      {{a, b, c, 4}, "a b c"},
      // Never the end: max_length elements, the tied slices giving id 0.
      {{c, c}, "c c a a a"},
  };
  for (const Case& test : cases) {
    script(*backend, test.ids);
    EXPECT_EQ(predicted(*backend), test.text);
    // The caller's target is ignored.
    EXPECT_EQ(predicted(*backend, {{"body", "x"}, {"letters", "b b"}}), test.text);
    EXPECT_EQ(predictedBatch(*backend, {{{"body", "x"}}, {{"body", "y"}, {"letters", "c"}}}),
              (std::vector<std::string>{test.text, test.text}));
  }
  EXPECT_TRUE(predictedBatch(*backend, {}).empty());
}

TEST(PAXRecurrentClassifierTest, UnseenIdsAreFedBackWithoutJoiningTheVocabulary) {
  auto backend = recurrent(6, 5);
  learnVocabulary(*backend);
  const auto vocabulary = backend->recurrentFeaturizer()->vocabulary();
  script(*backend, {3, idOf(*backend, "a"), 6});
  EXPECT_EQ(predicted(*backend), "[UNSEEN CLASS] a");
  EXPECT_EQ(predictedBatch(*backend, {{{"body", "x"}}, {{"body", "y"}}}),
            (std::vector<std::string>{"[UNSEEN CLASS] a", "[UNSEEN CLASS] a"}));
  EXPECT_EQ(backend->recurrentFeaturizer()->vocabulary(), vocabulary);
  for (const std::string element : {"[UNSEEN CLASS]", "[UNSEEN", "CLASS]"}) {
    EXPECT_FALSE(vocabulary->findUid(element).has_value()) << element;
  }
  EXPECT_EQ(vocabulary->getString(3, "none"), "none");
  // The slots are still free for real elements.
  backend->recurrentFeaturizer()
      ->getDataLoader(rows({"x,d e f"}), 10, false, false, dataset::DatasetShuffleConfig(10, 1))
      ->all();
  EXPECT_TRUE(vocabulary->isFull());
}

// A backend trained on short sequences, scripted to answer "b a".
struct Trained {
  std::unique_ptr<PAXRecurrentClassifier> backend = recurrent(4, 30);
  vorn::History history;
  MapInputBatch samples = {{{"body", "one"}}, {{"body", "two"}}};

  Trained() {
    // Validation during training reports on standard output.
    ::testing::internal::CaptureStdout();
    history = std::get<vorn::History>(
        backend->train(rows({"one,a b", "two,b c", "three,c"}), 0.01, 2, {"categorical_accuracy"},
                       rows({"one,a b"}), {"categorical_accuracy"}, {},
                       testing::quietTrainOptions(4), nullptr, {}, {}));
    ::testing::internal::GetCapturedStdout();
    script(*backend, {idOf(*backend, "b"), idOf(*backend, "a"), 4});
  }
};

TEST(PAXRecurrentClassifierTest, TrainsAndEvaluates) {
  Trained trained;
  EXPECT_TRUE(trained.history.count("train_categorical_accuracy"));
  EXPECT_TRUE(trained.history.count("val_categorical_accuracy"));
  const auto evaluated = std::get<vorn::History>(
      trained.backend->evaluate(rows({"two,b c"}), {"categorical_accuracy"}, false, false, {}, {}));
  EXPECT_TRUE(evaluated.count("val_categorical_accuracy"));
  EXPECT_EQ(predicted(*trained.backend), "b a");
}

TEST(PAXRecurrentClassifierTest, TreeKeepsTargetAndPredictions) {
  Trained trained;
  const auto tree = std::static_pointer_cast<ar::Map>(
      kestrin::testing::throughBytes(trained.backend->toArchive(true)));
  EXPECT_EQ(tree->getAs<std::string>("type"), "pax_recurrent");
  EXPECT_EQ(tree->getAs<uint64_t>("max_length"), 30U);
  EXPECT_EQ(tree->getAs<char>("target_delimiter"), ' ');
  ::testing::internal::CaptureStdout();
  std::unique_ptr<PAXRecurrentClassifier> loaded = PAXRecurrentClassifier::fromArchive(*tree);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(loaded->target()->maxLength(), 30U);
  EXPECT_EQ(loaded->target()->delimiter(), ' ');
  EXPECT_TRUE(loaded->freezeHashTables());
  EXPECT_EQ(predictedBatch(*loaded, trained.samples),
            predictedBatch(*trained.backend, trained.samples));

  const auto edited = [&](const std::optional<uint64_t>& max_length) {
    // Fresh values: those read back from bytes are not written again.
    const ar::ArchivePtr saved = trained.backend->toArchive(false);
    auto copy = ar::Map::make();
    for (const auto& [key, value] : saved->map()) {
      if (key != "max_length") {
        copy->set(key, value);
      }
    }
    if (max_length) {
      copy->set("max_length", ar::u64(*max_length));
    }
    return kestrin::testing::throughBytes(copy);
  };
  // Without a length nothing is decoded; a model that cannot run shows
  // that it is never asked.
  std::unique_ptr<PAXRecurrentClassifier> unbounded =
      PAXRecurrentClassifier::fromArchive(*edited(std::nullopt));
  EXPECT_FALSE(unbounded->target()->maxLength().has_value());
  EXPECT_EQ(predicted(*unbounded), "");
  EXPECT_EQ(predictedBatch(*unbounded, trained.samples), (std::vector<std::string>{"", ""}));
  expectError<std::invalid_argument>([&] { PAXRecurrentClassifier::fromArchive(*edited(0)); },
                                     "Sequence max_length cannot be 0.");
}

std::string legacyBytes(const PAXRecurrentClassifier& backend, uint32_t class_version,
                        const std::shared_ptr<SequenceDataType>& target) {
  return testing::legacyBackendBytes("kestrin::automl::pax::PAXRecurrentClassifier", class_version,
                                     [&](ar::BinaryOutputArchive& archive) {
                                       archive(std::string("letters"), target, backend.model(),
                                               backend.recurrentFeaturizer(),
                                               backend.freezeHashTables());
                                     });
}

TEST(PAXRecurrentClassifierTest, OlderBodyIsReadAsTheTree) {
  Trained trained;
  const std::string bytes = legacyBytes(*trained.backend, 1, trained.backend->target());
  PAXBackendPtr loaded = testing::backendFromLegacyBytes(bytes);
  auto* recurrent = dynamic_cast<PAXRecurrentClassifier*>(loaded.get());
  ASSERT_NE(recurrent, nullptr);
  EXPECT_EQ(recurrent->target()->maxLength(), 30U);
  EXPECT_EQ(predictedBatch(*loaded, trained.samples),
            predictedBatch(*trained.backend, trained.samples));

  PAXBackendPtr unbounded = testing::backendFromLegacyBytes(
      legacyBytes(*trained.backend, 1, std::make_shared<SequenceDataType>(std::nullopt, ' ')));
  EXPECT_EQ(predicted(*unbounded), "");

  EXPECT_THROW(
      testing::backendFromLegacyBytes(legacyBytes(*trained.backend, 2, trained.backend->target())),
      std::invalid_argument);
  for (size_t size : {size_t{0}, size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(testing::backendFromLegacyBytes(bytes.substr(0, size)), std::exception) << size;
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
