/*
 * Trains two kinds of backend from scratch on generated text and checks that each does far better
 * than chance. lines() makes rows with known labels, and expectToLearn() trains, evaluates and
 * predicts on those same rows, so it measures how well they are memorized, not how well the model
 * generalizes. Being a template, it puts both backends through the same calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachClassifierFixtures.h"
#include "automl/pax/mach/MachFixtures.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax {
namespace {

using testing::build;
using testing::quiet;
using testing::smallModel;
using testing::target;

// Two rows per label: two words of its own and one of 20 shared words.
std::vector<std::string> lines(uint32_t labels) {
  std::vector<std::string> lines{"text,id"};
  for (uint32_t copy = 0; copy < 2; copy++) {
    for (uint32_t label = 0; label < labels; label++) {
      // Label 27 in the second copy gives "w27a w27c shared7,27". The word ending in "a" occurs in
      // both rows of a label, the one ending in "b" or "c" in one.
      const std::string own = "w" + std::to_string(label);
      lines.push_back(own + "a " + own + (copy == 0 ? "b" : "c") + " shared" +
                      std::to_string(label % 20) + "," + std::to_string(label));
    }
  }
  return lines;
}

ArgumentMap wideModel() {
  ArgumentMap options = smallModel();
  options.set("embedding_dimension", uint32_t{128});
  return options;
}

constexpr uint32_t kHashRange = 20000;

// Trains on the rows, then checks precision@1 over them and the first
// prediction of their first 500.
template <class Backend>
void expectToLearn(Backend& backend, uint32_t labels) {
  auto data = std::make_shared<kestrin::testing::VectorDataSource>(lines(labels));
  TrainOptions train_options = quiet();
  train_options.batch_size = 256;
  backend.train(data, 0.03F, 10, {}, nullptr, {}, {}, train_options, nullptr, {}, nullptr);
  // The older backend leaves the source where training stopped reading.
  data->restart();

  auto history = std::get<vorn::History>(
      backend.evaluate(data, {"precision@1"}, /* sparse_inference= */ false, false, {}, {}));
  // Chance is 1 / labels.
  EXPECT_GE(history.at("val_precision@1").back(), 0.1F);

  MapInputBatch rows;
  std::vector<uint32_t> expected;
  for (const std::string& line : lines(labels)) {
    // Skips the header and stops collecting at 500 rows. The first copy of all labels comes first,
    // so with at least 1000 labels these rows carry labels 0 to 499.
    if (rows.size() == 500 || line == "text,id") {
      continue;
    }
    const size_t comma = line.find(',');
    rows.push_back({{"text", line.substr(0, comma)}});
    expected.push_back(static_cast<uint32_t>(std::stoul(line.substr(comma + 1))));
  }
  auto predictions = std::get<ScoredIds>(backend.predictBatch(rows, false, false, 1, {})).rows;
  size_t right = 0;
  for (size_t row = 0; row < rows.size(); row++) {
    // A row without predictions counts as wrong, and the emptiness test must come before the
    // access to its first element.
    right += !predictions[row].empty() && predictions[row][0].first == expected[row] ? 1 : 0;
  }
  EXPECT_GT(right * 2, rows.size());
}

TEST(PAXMachEndToEnd, LearnsAThousandLabelsFromText) {
  constexpr uint32_t kLabels = 1000;
  TabularOptions input;
  input.feature_hash_range = kHashRange;
  auto backend = build(target(kLabels), wideModel(), input);
  expectToLearn(backend, kLabels);
  EXPECT_EQ(backend.machIndex()->numEntities(), kLabels);
}

TEST(PAXMachEndToEnd, TheOlderBackendLearnsTwoThousandLabelsFromText) {
  constexpr uint32_t kLabels = 2000;
  auto backend =
      testing::buildClassifier(kLabels, wideModel(), /* integer_target= */ true, {}, kHashRange);
  expectToLearn(*backend, kLabels);
}

}  // namespace
}  // namespace kestrin::automl::pax
