/*
 * Checks the standalone classifier that a trained backend can export: which models may be
 * exported, that the saved file predicts like its source, and how one class is chosen from the
 * output activations. Some tests go through saveCppClassifier and load; others build a
 * CppClassifier straight from a backend's featurizer and a hand-set model, so the activations are
 * known in advance. The last two write raw archives to show that loading applies its own
 * consistency checks.
 */
#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"

#include "automl/pax/classification/CppClassifier.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/pax/ModelConstruction.h"
#include "automl/pax/classification/ClassificationFixtures.h"
#include "common/ExpectError.h"
#include "common/TempPath.h"

namespace kestrin {
namespace {

using automl::pax::testing::labelledLines;
using automl::pax::testing::source;
using automl::pax::testing::targetType;
using automl::pax::testing::textClassifier;
using kestrin::testing::expectError;
using kestrin::testing::TempPath;

const std::string kIncompatible =
    "Model architecture is not compatible for use with CppClassifier.";

// Each option is set alone on an otherwise exportable model, so either one is enough for the
// refusal.
TEST(CppClassifierTest, OnlyTheDefaultSoftmaxModelIsExported) {
  for (const auto& option : {"normalize_embeddings", "sigmoid_bce"}) {
    automl::pax::ArgumentMap options = automl::pax::testing::smallModelOptions();
    options.set(option, true);
    auto backend = textClassifier(targetType(3), options);
    TempPath path("refused.cpp_classifier");
    expectError<std::invalid_argument>([&] { backend->saveCppClassifier(path.str()); },
                                       kIncompatible);
    // A refused export must leave no file at the path, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path.str())) << option;
  }
}

TEST(CppClassifierTest, SavedFilePredictsAsTheBackend) {
  auto backend = textClassifier(targetType(3));
  backend->train(source(labelledLines(90, 3, {"red", "green", "blue"})), 0.05, 3, {}, nullptr, {},
                 {}, automl::pax::testing::quietTrainOptions(), nullptr, {}, {});
  TempPath path("trained.cpp_classifier");
  backend->saveCppClassifier(path.str());
  std::shared_ptr<CppClassifier> exported = CppClassifier::load(path.str());
  // Class ids are compared, because the exported predict returns an id, not a name. The inputs
  // include a word absent from training.
  for (const std::string text : {"word0 filler", "word1", "word2 filler", "unknown"}) {
    const MapInput row{{"text", text}};
    const auto expected = std::get<automl::pax::ClassIds>(
        backend->predict(row, /* sparse_inference= */ false, true, std::nullopt, {}));
    EXPECT_EQ(exported->predict(row), expected.ids.at(0)) << text;
  }
  EXPECT_THROW(CppClassifier::load(path.str() + ".missing"), std::runtime_error);
}

// A two-class model whose output is softmax(0, logit) for every row.
vorn::ModelPtr fixedOutputModel(uint32_t output_dim, float logit) {
  // Input width 1000 has to equal what the small featurizer produces; the last test shows a model
  // of width 2000 being refused.
  vorn::ModelPtr model =
      automl::pax::utils::defaultModel(1000, 8, output_dim, false, false, true, true, false, false);
  auto output = std::dynamic_pointer_cast<vorn::FullyConnected>(model->outputs().at(0)->op());
  // Zero weights remove any influence of the hidden layer, so the activations depend on the biases
  // alone, whatever text is given. With output_dim 1 the single bias is the logit.
  std::vector<float> weights(output->kernel()->dim() * output->kernel()->inputDim(), 0);
  std::vector<float> biases(output_dim, 0);
  biases.back() = logit;
  output->kernel()->setWeights(weights.data());
  output->kernel()->setBiases(biases.data());
  return model;
}

TEST(CppClassifierTest, ThresholdDecidesTwoClasses) {
  auto backend = textClassifier(targetType(2, "int"));
  const MapInput row{{"text", "anything"}};
  // softmax(0, ln 3) = (0.25, 0.75); softmax(0, ln(0.65 / 0.35)) = (0.35, 0.65).
  for (const auto& [logit, expected] :
       std::vector<std::pair<float, uint32_t>>{{std::log(3.0F), 1}, {std::log(0.65F / 0.35F), 0}}) {
    // At a threshold of 0.7, 0.75 is enough for class 1, but 0.65 falls short and gives class 0,
    // although class 1 still has the larger activation.
    CppClassifier classifier(backend->featurizer(), fixedOutputModel(2, logit), 0.7F);
    EXPECT_EQ(classifier.predict(row), expected) << logit;
  }
  // Without a threshold the larger activation wins, so the same 0.65 that was turned down above
  // now gives class 1.
  CppClassifier argmax(backend->featurizer(), fixedOutputModel(2, std::log(0.65F / 0.35F)),
                       std::nullopt);
  EXPECT_EQ(argmax.predict(row), 1u);
  // Equal activations: the lower class.
  CppClassifier tie(backend->featurizer(), fixedOutputModel(2, 0), std::nullopt);
  EXPECT_EQ(tie.predict(row), 0u);
}

TEST(CppClassifierTest, LoadingChecksTheThresholdAgainstTheOutput) {
  auto backend = textClassifier(targetType(2, "int"));
  expectError<std::invalid_argument>(
      [&] { CppClassifier(backend->featurizer(), fixedOutputModel(1, 0), 0.5F); },
      "Binary classifier must have output dim=2.");

  // A file edited to a one-wide output with a threshold.
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive archive(bytes);
    // Writing the three parts by hand skips the constructor, so the bad combination is first met
    // on loading.
    archive(backend->featurizer(), fixedOutputModel(1, 0), std::optional<float>(0.5F));
  }
  expectError<std::invalid_argument>([&] { CppClassifier::loadStream(bytes); },
                                     "Binary classifier must have output dim=2.");
}

TEST(CppClassifierTest, LoadingChecksTheFeaturizerAgainstTheModel) {
  auto backend = textClassifier(targetType(3, "int"));
  // A file whose model reads 2000 features from a featurizer that gives 1000.
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive archive(bytes);
    // The output width of 3 matches the target and there is no threshold, so only the input width
    // disagrees.
    archive(backend->featurizer(),
            automl::pax::utils::defaultModel(2000, 8, 3, false, false, true, true, false, false),
            std::optional<float>());
  }
  expectError<std::runtime_error>(
      [&] { CppClassifier::loadStream(bytes); },
      "The featurizer gives input 0 of the model dimension 1000, but the model takes dimension "
      "2000.");
}

}  // namespace
}  // namespace kestrin
