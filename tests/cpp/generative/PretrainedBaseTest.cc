/*
 * Tests a base made of several small models that share one tokenizer, each paired by position with
 * an index that maps token ids to output buckets. Text rows pass through a JSON iterator into
 * training, which turns them into next-token rows and trains the models one after another.
 * Encoding and prediction are checked against a direct forward pass over the same tokens, so the
 * expected ids follow from the actual weights. Archives are compared as serialized bytes.
 */
#include "generative/PretrainedBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/TensorConversion.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/JsonIterator.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl {
namespace {

using dataset::mach::MachIndex;

vorn::ModelPtr sigmoidModel(uint32_t input_dim, uint32_t output_dim) {
  auto input = vorn::Input::make(input_dim);
  auto output =
      vorn::FullyConnected::make(output_dim, input_dim, 1.0F, "sigmoid", nullptr, true, 4, 100)
          ->apply({input});
  auto loss = vorn::BinaryCrossEntropy::make(output, vorn::Input::make(output_dim));
  return vorn::Model::make({input}, {output}, {loss}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Model i has output_dims[i] outputs, and its index spreads input_dim entities over as many
// buckets, two per entity. Since the tokenizer yields ids below input_dim, each token is an entity
// and can be a training target. A num_indexes below the number of models leaves the later models
// without an index.
PretrainedBasePtr makeBase(uint32_t input_dim, const std::vector<uint32_t>& output_dims,
                           size_t num_indexes, bool lowercase = false) {
  std::vector<vorn::ModelPtr> models;
  std::vector<dataset::mach::MachIndexPtr> indexes;
  for (size_t i = 0; i < output_dims.size(); i++) {
    models.push_back(sigmoidModel(input_dim, output_dims[i]));
    if (i < num_indexes) {
      indexes.push_back(std::make_shared<MachIndex>(output_dims[i], 2, input_dim));
    }
  }
  return std::make_shared<PretrainedBase>("text", std::move(models), std::move(indexes),
                                          dataset::NaiveSplitTokenizer::make(), lowercase);
}

// The text goes into the JSON line unescaped, so it must hold no quotes or backslashes.
std::shared_ptr<testing::VectorDataSource> textRows(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const auto& text : texts) {
    lines.push_back(R"({"text": ")" + text + R"("})");
  }
  return std::make_shared<testing::VectorDataSource>(lines);
}

data::ColumnMapIteratorPtr iterate(const std::shared_ptr<testing::VectorDataSource>& source) {
  return std::make_shared<data::JsonIterator>(source, std::vector<std::string>{"text"}, 100);
}

std::string bytesOf(const ar::ArchivePtr& archive) {
  std::ostringstream output;
  ar::serialize(archive, output);
  return output.str();
}

// The dense first outputs of a model over the base's tokens of `texts`.
vorn::TensorPtr forward(const PretrainedBase& base, size_t model, std::vector<std::string> texts) {
  data::ColumnMap columns({{"text", data::ValueColumn<std::string>::make(std::move(texts))}});
  auto tokens = base.tokenizer()->applyStateless(std::move(columns));
  auto inputs = data::toSingleTensorBatch(tokens, {data::OutputColumns("__source__")});
  return base.models()[model]->forward(inputs, false).at(0);
}

TEST(PretrainedBaseTest, RefusesNoModels) {
  EXPECT_THROW(PretrainedBase("text", {}, {}, dataset::NaiveSplitTokenizer::make(), false),
               std::out_of_range);
}

TEST(PretrainedBaseTest, ArchiveRoundTrip) {
  auto base = makeBase(16, {10, 20, 30}, 3, /* lowercase= */ true);
  base->train(iterate(textRows({"a b c d", "b c d e"})), 1, 4, nullptr, 0.01F);
  ASSERT_EQ(base->totalOutputDim(), 60);

  auto path = (std::filesystem::temp_directory_path() / "kestrin_pretrained_base").string();
  base->save(path);
  auto loaded = PretrainedBase::load(path);
  std::filesystem::remove(path);

  auto archive = loaded->toArchive();
  std::vector<std::string> keys;
  for (const auto& [key, node] : archive->map()) {
    keys.push_back(key);
  }
  // The order in which the map yields its keys is not part of what is tested, so they are sorted
  // first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"indexes", "input_column", "lowercase", "models",
                                            "tokenizer"}));
  EXPECT_EQ(archive->get("tokenizer")->getAs<std::string>("type"),
            base->tokenizer()->tokenizer()->toArchive()->getAs<std::string>("type"));
  EXPECT_EQ(bytesOf(archive), bytesOf(base->toArchive()));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(bytesOf(archive->get("models")->list().at(i)),
              bytesOf(base->models()[i]->toArchive(false)));
  }
  EXPECT_EQ(loaded->totalOutputDim(), 60);
  EXPECT_TRUE(loaded->tokenizer()->lowercase());
  // No dimension is passed to the base and no top-level key stores one; 16 is the input dimension
  // of its models.
  EXPECT_EQ(loaded->tokenizer()->dim(), 16);
  EXPECT_EQ(loaded->encodeBatch({"A B"}, 2), loaded->encodeBatch({"a b"}, 2));
}

TEST(PretrainedBaseTest, FileErrors) {
  auto base = makeBase(8, {4}, 1);
  testing::expectError<std::runtime_error>([] { PretrainedBase::load("/no/such/base"); },
                                           "Unable to open input file '/no/such/base'");
  testing::expectError<std::runtime_error>([&] { base->save("/no/such/dir/base"); },
                                           "Unable to open output file '/no/such/dir/base'");
}

TEST(PretrainedBaseTest, PretrainingRowsAreNextTokens) {
  auto base = makeBase(8, {4}, 1);
  // A text of n tokens gives n - 1 rows, since each row needs a token to predict: "a" gives 0 and
  // "a b c d" gives 3. The text is fed twice, hence 2 * rows, or 6, below.
  for (auto [text, rows] : std::vector<std::pair<std::string, size_t>>{{"a", 0}, {"a b c d", 3}}) {
    auto loader = base->getDataLoader(
        iterate(textRows({text, text})),
        std::make_shared<data::State>(std::make_shared<MachIndex>(4, 2, 8)), 10);
    // Asking for 10 rows covers the largest case in one call. A loader without rows returns null,
    // which counts as 0.
    auto columns = loader->nextColumnMap(10);
    EXPECT_EQ(columns ? columns->numRows() : 0, 2 * rows) << text;
  }
}

TEST(PretrainedBaseTest, TrainsModelsInTurn) {
  auto source = textRows({"a b c", "c d e f", "g"});
  auto base = makeBase(8, {4, 6}, 2);
  auto histories = base->train(iterate(source), 2, 2, nullptr, 0.01F);
  ASSERT_EQ(histories.size(), 2);
  EXPECT_FALSE(histories[0].contains("loss"));
  // The same source feeds both models, so it has to be rewound at least between them.
  EXPECT_GE(source->restarts(), 2);
  for (const auto& model : base->models()) {
    EXPECT_GT(model->trainSteps(), 0);
  }

  auto validation = textRows({"a b"});
  // With validation data each history gains a "loss" entry per epoch, here one; without it, as
  // above, the key is absent.
  histories = base->train(iterate(textRows({"a b c"})), 1, 2, iterate(validation), 0.01F);
  EXPECT_EQ(histories[1].at("loss").size(), 1);
  EXPECT_GE(validation->restarts(), 2);

  // Two models but one index. Model 0 is trained before the lookup for model 1 fails, and its
  // steps are kept: a failed call can leave the base partly trained.
  auto short_of_indexes = makeBase(8, {4, 6}, 1);
  EXPECT_THROW(short_of_indexes->train(iterate(source), 1, 2, nullptr, 0.01F), std::out_of_range);
  EXPECT_GT(short_of_indexes->models()[0]->trainSteps(), 0);
  EXPECT_EQ(short_of_indexes->models()[1]->trainSteps(), 0);
}

TEST(PretrainedBaseTest, RefusesANonFiniteRateOnlyWhereAStepWouldUseIt) {
  auto source = textRows({"a b c", "c d e f"});
  auto base = makeBase(8, {4}, 1);
  testing::expectError<std::invalid_argument>(
      [&] { base->train(iterate(source), 1, 2, nullptr, NAN); },
      "Invalid parameter: learning_rate must be a finite number, found nan.");
  // Zero epochs take no step, so the rate is never used and NaN passes.
  base->train(iterate(source), 0, 2, nullptr, NAN);
  EXPECT_EQ(base->models()[0]->trainSteps(), 0);
}

TEST(PretrainedBaseTest, TargetsMustBeIndexEntities) {
  // A one-id input dimension turns every token into id 0.
  std::vector<dataset::mach::MachIndexPtr> indexes = {
      std::make_shared<MachIndex>(MachIndex::EntityToHashes{{5, {0}}}, 4, 1)};
  auto base = std::make_shared<PretrainedBase>("text", std::vector{sigmoidModel(1, 4)}, indexes,
                                               dataset::NaiveSplitTokenizer::make(), false);
  // "a b" becomes tokens 0 and 0, giving one row with target 0. The index knows only entity 5, so
  // training must stop instead of picking buckets for an unknown entity.
  testing::expectError<std::invalid_argument>(
      [&] { base->train(iterate(textRows({"a b"})), 1, 2, nullptr, 0.01F); },
      "Invalid entity in index: 0.");
}

TEST(PretrainedBaseTest, EncodesStrongestNeuronsPerModel) {
  auto base = makeBase(8, {10, 20}, 2);
  std::vector<std::string> texts = {"a b", "c", "d e f"};
  auto ids = base->encodeBatch(texts, 3);
  ASSERT_EQ(ids.size(), 3);
  for (size_t row = 0; row < ids.size(); row++) {
    ASSERT_EQ(ids[row].size(), 6);
    for (size_t model = 0; model < 2; model++) {
      const VornVector& activations = forward(*base, model, texts)->getVector(row);
      // Ids are numbered across models: model 0 owns 0 to 9 and model 1, with 20 outputs, 10 to
      // 29. Subtracting the offset gives the neuron within its own model.
      uint32_t offset = model * 10;
      for (size_t i = 0; i < 3; i++) {
        uint32_t id = ids[row][model * 3 + i];
        ASSERT_GE(id, offset);
        ASSERT_LT(id, offset + 10 * (model + 1));
        // Within one model's block the ids run from the weakest to the strongest activation, so
        // each is at least as strong as the one before.
        if (i > 0) {
          EXPECT_LE(activations.activations[ids[row][model * 3 + i - 1] - offset],
                    activations.activations[id - offset]);
        }
      }
    }
  }
  // The count is capped by each model's width: min(25, 10) + min(25, 20) = 30.
  EXPECT_EQ(base->encodeBatch({"a"}, 25).front().size(), 30);
  EXPECT_EQ(base->encodeBatch({"a"}, 0).front().size(), 0);
}

TEST(PretrainedBaseTest, PredictsBySummedBucketActivations) {
  std::vector<dataset::mach::MachIndexPtr> indexes = {std::make_shared<MachIndex>(
      MachIndex::EntityToHashes{{1, {0, 1}}, {2, {1, 2}}, {3, {2, 3}}, {4, {3, 0}}}, 4, 2)};
  auto base = std::make_shared<PretrainedBase>("text", std::vector{sigmoidModel(8, 4)}, indexes,
                                               dataset::NaiveSplitTokenizer::make(), false);
  const VornVector& out = forward(*base, 0, {"a b"})->getVector(0);
  std::vector<std::pair<float, uint32_t>> expected;
  // Token t sits in buckets t - 1 and t % 4, so token 4 has buckets 3 and 0. Its score is the sum
  // of the two activations, which is what the prediction must rank by.
  for (uint32_t token = 1; token <= 4; token++) {
    expected.emplace_back(out.activations[token - 1] + out.activations[token % 4], token);
  }
  std::sort(expected.rbegin(), expected.rend());
  // The last argument equals the number of buckets, so none is left out of the sums. Asking for
  // 100 tokens returns just the 4 entities of the index.
  auto tokens = base->predictNextTokens("a b", 100, 4);
  ASSERT_EQ(tokens.size(), 4);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(tokens[i], expected[i].second);
  }
  EXPECT_EQ(base->predictNextTokens("a b", 2, 4),
            (std::vector<uint32_t>{expected[0].second, expected[1].second}));
  EXPECT_TRUE(base->predictNextTokens("a b", 0, 4).empty());
  EXPECT_TRUE(base->predictNextTokens("a b", 5, 0).empty());

  // Here two models share a single index, and prediction refuses this base.
  EXPECT_THROW(makeBase(8, {4, 4}, 1)->predictNextTokens("a", 1, 1), std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::automl
