#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automl/pax/FrontFixtures.h"
#include "automl/pax/PAX.h"
#include "automl/pax/mach/MachFixtures.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

constexpr uint32_t kBuckets = 8;

// A MACH front of eight buckets and `hashes` hashes, whose output is
// `biases` (through the sigmoid) whatever the row, holding each entity of
// `buckets` in its one bucket.
std::shared_ptr<PAX> machFront(const std::vector<float>& biases,
                               const std::map<uint32_t, uint32_t>& buckets, uint32_t hashes = 1) {
  ArgumentMap options = testing::smallModel();
  options.set("extreme_output_dim", uint32_t{kBuckets});
  options.set("extreme_num_hashes", hashes);
  auto target = testing::target(4);
  ::testing::internal::CaptureStdout();
  auto backend = std::make_unique<testing::ConstructedMach>(
      ColumnDataTypes{{"text", kestrin::testing::textType()}, {"id", target}},
      UserTemporalRelationships{}, "id", target, testing::smallInput(), std::nullopt, options);
  ::testing::internal::GetCapturedStdout();
  for (const auto& [entity, bucket] : buckets) {
    backend->machIndex()->insert(entity, std::vector<uint32_t>(hashes, bucket));
  }
  auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend->model()->opExecutionOrder().back());
  std::vector<float> weights(static_cast<size_t>(output->dim()) * output->inputDim(), 0.0F);
  output->setWeights(weights.data());
  output->setBiases(biases.data());
  return std::make_shared<PAX>(std::move(backend));
}

std::vector<float> outputOf(PAX& front) {
  return std::get<Activations>(front.predictActivationsBatch({{{"text", "any"}}}, false)).values;
}

const MapInputBatch kOneRow = {{{"text", "word1 filler"}}};
const MapInputBatch kTwoRows = {{{"text", "word1 filler"}}, {{"text", "other"}}};

// A's best bucket (0) holds entity 10 and B's best bucket (5) entity 11;
// each model holds both entities, in other buckets.
struct TwoModels {
  std::shared_ptr<PAX> a =
      machFront({0.9F, 0.5F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F}, {{10, 0}, {11, 1}, {12, 2}});
  std::shared_ptr<PAX> b =
      machFront({0.1F, 0.1F, 0.1F, 0.1F, 0.3F, 0.8F, 0.2F, 0.1F}, {{10, 4}, {11, 5}, {12, 6}});

  TwoModels() {
    a->setDecodeParams(2, 1);
    b->setDecodeParams(3, 1);
  }
};

TEST(PAXMultiModelTest, ProbingScoresEveryCandidateInEveryModel) {
  TwoModels models;
  const std::vector<float> a = outputOf(*models.a);
  const std::vector<float> b = outputOf(*models.b);
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    const auto probed = PAX::labelProbeMultipleMach({models.a, models.b}, batch, false, 5);
    ASSERT_EQ(probed.size(), batch.size());
    for (const auto& row : probed) {
      ASSERT_EQ(row.size(), 2U);
      // 12 is in neither model's best bucket.
      EXPECT_EQ(row[0].first, 11U);
      EXPECT_FLOAT_EQ(row[0].second, a[1] + b[5]);
      EXPECT_EQ(row[1].first, 10U);
      EXPECT_FLOAT_EQ(row[1].second, a[0] + b[4]);
    }
  }
  // The first model's default top_k.
  EXPECT_EQ(PAX::labelProbeMultipleMach({models.a, models.b}, kOneRow, false, {})[0].size(), 2U);
  EXPECT_EQ(PAX::labelProbeMultipleMach({models.b, models.a}, kOneRow, false, 1)[0].size(), 1U);
  // A model listed twice counts twice.
  const auto doubled = PAX::labelProbeMultipleMach({models.a, models.a}, kOneRow, false, 1);
  EXPECT_FLOAT_EQ(doubled[0].at(0).second, 2 * a[0]);
}

TEST(PAXMultiModelTest, ProbingRefusesModelsItCannotDecode) {
  TwoModels models;
  auto classifier = testing::trainedClassifier();
  auto seven = machFront(std::vector<float>(kBuckets, 0.0F), {{10, 0}}, 7);
  expectError<std::invalid_argument>([] { PAX::labelProbeMultipleMach({}, kOneRow, false, {}); },
                                     "Atleast 1 model should be passed for decoding");
  expectError<std::invalid_argument>(
      [&] {
        PAX::labelProbeMultipleMach({models.a, classifier, seven}, kOneRow, false, {});
      },
      "Cannot perform decoding on non mach model.");
  expectError<std::invalid_argument>(
      [&] {
        PAX::labelProbeMultipleMach({models.a, seven, classifier}, kOneRow, false, {});
      },
      "Cannot perform label probing for a mach model with more than 1 hash");

  // Model B lacks entity 10, which A's best bucket proposes.
  auto lacking = machFront({0.9F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F}, {{11, 1}});
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    expectError<std::invalid_argument>(
        [&] {
          PAX::labelProbeMultipleMach({models.a, lacking}, batch, false, {});
        },
        "Invalid entity in index: 10.");
  }
}

TEST(PAXMultiModelTest, ShardsAreProbedOneByOne) {
  TwoModels models;
  const auto direct = PAX::labelProbeMultipleMach({models.a, models.b}, kTwoRows, false, 3);
  const auto sharded = PAX::labelProbeMultipleShards({{models.a, models.b}}, kTwoRows, false, 3);
  ASSERT_EQ(sharded.size(), 1U);
  EXPECT_EQ(sharded[0], direct);
  EXPECT_TRUE(PAX::labelProbeMultipleShards({}, kOneRow, false, {}).empty());
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    expectError<std::invalid_argument>(
        [&] {
          PAX::labelProbeMultipleShards({{models.a}, {}}, batch, false, {});
        },
        "Atleast 1 model should be passed for decoding");
  }
}

TEST(PAXMultiModelTest, ParallelInferenceGivesEachModelsOwnPrediction) {
  TwoModels models;
  auto& a = dynamic_cast<PAXMach&>(models.a->backend());
  auto& b = dynamic_cast<PAXMach&>(models.b->backend());
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    const auto results = PAX::parallelInference({models.a, models.b, models.a}, batch, false, {});
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0], a.predictImpl(batch, false, false, {}));
    EXPECT_EQ(results[1], b.predictImpl(batch, false, false, {}));
    EXPECT_EQ(results[2], results[0]);
  }
  EXPECT_TRUE(PAX::parallelInference({}, kOneRow, false, {}).empty());

  auto classifier = testing::trainedClassifier();
  expectError<std::invalid_argument>(
      [&] {
        PAX::parallelInference({models.a, classifier}, kOneRow, false, {});
      },
      "Cannot perform parallel inference on non mach model.");
  // A model's own error wins over the flag, and the process goes on.
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    expectError<std::invalid_argument>(
        [&] {
          PAX::parallelInference({classifier, models.a}, batch, false, 100);
        },
        "Cannot return more results than the model is trained to predict. Model currently can "
        "predict one of 3 classes.");
  }
}

TEST(PAXMultiModelTest, ParallelInferenceRunsTheOlderMachBackendToo) {
  auto newer = testing::trainedMach();
  auto older = testing::trainedOlderMach();
  auto& newer_backend = dynamic_cast<PAXMach&>(newer->backend());
  auto& older_backend = dynamic_cast<PAXMachClassifier&>(older->backend());
  for (const MapInputBatch& batch : {kOneRow, kTwoRows}) {
    const auto results = PAX::parallelInference({newer, older}, batch, false, 2);
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0], newer_backend.predictImpl(batch, false, false, 2));
    EXPECT_EQ(results[1], older_backend.predictImpl(batch, false, 2));
  }
  expectError<std::invalid_argument>(
      [&] {
        PAX::parallelInference({older, testing::trainedClassifier()}, kOneRow, false, {});
      },
      "Cannot perform parallel inference on non mach model.");
  // Probing takes the newer backend only.
  expectError<std::invalid_argument>(
      [&] { PAX::labelProbeMultipleMach({older}, kOneRow, false, {}); },
      "Cannot perform decoding on non mach model.");
}

}  // namespace
}  // namespace kestrin::automl::pax
