/*
 * Trains small three-class text models and checks what explain returns for one row: pairs of a
 * column description and a weight, ordered by falling magnitude, with the magnitudes adding up to
 * 1. The same calls must leave the model's parameters and class names as they were. The second
 * test covers targets that cannot be resolved and a model whose gradients vanish.
 */
#include "automl/pax/BackendFixtures.h"
#include "automl/pax/classification/Explanation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/pax/classification/ClassificationFixtures.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/Embedding.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::labelledLines;
using testing::source;
using testing::targetType;
using testing::textClassifier;

const MapInput kRow{{"text", "word1 filler extra"}};

std::unique_ptr<PAXClassifier> trained(const std::shared_ptr<CategoricalDataType>& target,
                                       const std::vector<std::string>& names = {}) {
  auto backend = textClassifier(target);
  // 120 rows over three classes give 40 of each, so with a string target every name has its id
  // before explain is called.
  backend->train(source(labelledLines(120, 3, names)), 0.05, 3, {}, nullptr, {}, {},
                 testing::quietTrainOptions(), nullptr, {}, {});
  return backend;
}

std::vector<std::string> classNames(const PAXClassifier& backend) {
  return {backend.className(0), backend.className(1), backend.className(2)};
}

TEST(ExplanationTest, WeightsShareTheGradientMagnitude) {
  auto backend = trained(targetType(3), {"red", "green", "blue"});
  const std::vector<float> parameters = backend->model()->getFlattenedParameters();
  const std::vector<std::string> names = classNames(*backend);
  // No target leaves the choice of class to explain; a named one asks about that class. The same
  // rules hold for both.
  for (const std::optional<Label>& target :
       std::vector<std::optional<Label>>{std::nullopt, Label("blue")}) {
    const auto explanation = backend->explain(kRow, target);
    ASSERT_FALSE(explanation.empty());
    float total = 0;
    for (size_t i = 0; i < explanation.size(); i++) {
      total += std::abs(explanation[i].second);
      if (i > 0) {
        EXPECT_GE(std::abs(explanation[i - 1].second), std::abs(explanation[i].second));
      }
      EXPECT_NE(explanation[i].first.find("text"), std::string::npos) << explanation[i].first;
    }
    EXPECT_NEAR(total, 1.0F, 1e-5);
  }
  EXPECT_EQ(backend->model()->getFlattenedParameters(), parameters);
  EXPECT_EQ(classNames(*backend), names);
  // The three trained names fill the vocabulary, so an unfamiliar name cannot take a new id and
  // the query fails.
  expectError<std::invalid_argument>([&] { backend->explain(kRow, Label("zz")); },
                                     "StringBufferOverflow: Cannot assign id to a new string 'zz'. "
                                     "The buffer has reached its maximum size of 3.");
}

TEST(ExplanationTest, RefusesWhatItCannotExplain) {
  auto backend = trained(targetType(3, "int"));
  expectError<std::invalid_argument>(
      [&] { backend->explain(kRow, Label("1")); },
      "Received a string but integer_target is set to True. Target must be passed in as an "
      "integer.");
  // Valid ids are 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(backend->explain(kRow, Label(uint32_t{3})), std::invalid_argument);

  // With no embedding weights nothing reaches the input.
  auto embedding =
      std::dynamic_pointer_cast<vorn::Embedding>(backend->model()->opExecutionOrder().at(0));
  // Zeroes the live table in place. Gradients passing back through it are multiplied by zeros,
  // which leaves no magnitude to share out.
  std::fill(embedding->embeddings().begin(), embedding->embeddings().end(), 0.0F);
  expectError<std::invalid_argument>(
      [&] { backend->explain(kRow, std::nullopt); },
      "The model has not learned enough to give explanations. Try decreasing the learning rate.");
}

}  // namespace
}  // namespace kestrin::automl::pax
