#include "automl/pax/ModelConstruction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/config/ConfigFile.h"
#include "automl/pax/BackendFixtures.h"
#include "common/ExpectError.h"
#include "engine/ActivationFunction.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"

namespace kestrin::automl::pax::utils {
namespace {

using kestrin::testing::expectError;

std::string writeConfigFile(const std::string& name, const std::string& text, bool scrambled) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream file(path, std::ios::binary);
  file << (scrambled ? config::scrambleConfig(text) : text);
  return path;
}

std::string threeNodeConfig(const std::string& output_dim) {
  return R"({"inputs": ["input"],
    "nodes": [
      {"name": "hidden", "type": "embedding", "dim": 8, "activation": "relu",
       "predecessor": "input"},
      {"name": "output", "type": "fully_connected", "dim": )" +
         output_dim + R"(, "sparsity": 1.0, "activation": "softmax", "predecessor": "hidden"}],
    "output": "output", "loss": "categoricalcrossentropyloss"})";
}

std::shared_ptr<vorn::FullyConnected> outputOp(const vorn::ModelPtr& model) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(model->outputs().at(0)->op());
}

TEST(ModelConstructionTest, SparsityByOutputWidth) {
  const std::vector<std::pair<uint32_t, float>> cases = {
      {449, 1.0F},    {450, 0.2F},    {899, 0.2F},     {900, 0.1F},      {9999, 0.02F},
      {10000, 0.01F}, {19999, 0.01F}, {20000, 0.005F}, {5000000, 0.005F}};
  for (const auto& [dim, sparsity] : cases) {
    EXPECT_FLOAT_EQ(autotuneSparsity(dim), sparsity) << dim;
  }
}

TEST(ModelConstructionTest, DefaultModelShapes) {
  vorn::ModelPtr two_classes = buildModel(100, 2, {}, std::nullopt, false, false);
  auto output = outputOp(two_classes);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->kernel()->sparsity(), 1.0F);
  EXPECT_EQ(two_classes->outputs().at(0)->dim(), 2u);
  EXPECT_EQ(two_classes->allComputations().size(), 3u);
  EXPECT_EQ(two_classes->allComputations()[1]->dim(), 512u);
  EXPECT_TRUE(hasSoftmaxOutput(two_classes));
  EXPECT_FALSE(hasSoftmaxOutput(buildModel(100, 2, {}, std::nullopt, true, false)));

  ArgumentMap options;
  options.set("normalize_embeddings", true);
  options.set("embedding_dimension", uint32_t{32});
  vorn::ModelPtr normalized = buildModel(100, 5000, options, std::nullopt, false, true);
  EXPECT_EQ(normalized->allComputations().size(), 4u);
  EXPECT_NE(std::dynamic_pointer_cast<vorn::LayerNorm>(normalized->allComputations()[2]->op()),
            nullptr);
  EXPECT_FLOAT_EQ(outputOp(normalized)->kernel()->sparsity(), 0.02F);
  EXPECT_EQ(normalized->labelDims(), (std::vector<uint32_t>{5000, 4294967295u}));
}

TEST(ModelConstructionTest, OptionsAreReadInOrder) {
  ArgumentMap withdrawn;
  withdrawn.set("use_bias", false);
  expectError<std::invalid_argument>(
      [&] { buildModel(100, 2, withdrawn, std::nullopt, false, false); },
      "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.");

  // "use_tanh" is read before the withdrawn option is refused.
  withdrawn.set("use_tanh", uint32_t{1});
  expectError<std::invalid_argument>(
      [&] { buildModel(100, 2, withdrawn, std::nullopt, false, false); },
      "Expected parameter 'use_tanh' to have type bool.");

  // With a configuration file no option is read.
  const std::string path = writeConfigFile("with_use_bias.cfg", threeNodeConfig("2"), true);
  EXPECT_EQ(buildModel(100, 2, withdrawn, path, false, false)->allComputations().size(), 3u);
}

TEST(ModelConstructionTest, ConfigurationFiles) {
  const std::string referenced =
      writeConfigFile("referenced.cfg", threeNodeConfig(R"({"param_name": "output_dim"})"), true);
  vorn::ModelPtr model = modelFromConfig({100}, 7, referenced, false);
  EXPECT_EQ(model->outputs().at(0)->dim(), 7u);
  EXPECT_EQ(model->allComputations().size(), 3u);

  const std::string missing = ::testing::TempDir() + "no_such_config.cfg";
  expectError<std::invalid_argument>([&] { modelFromConfig({100}, 7, missing, false); },
                                     "Invalid model config found at the path: " + missing + "\n");

  const std::string narrow = writeConfigFile("narrow.cfg", threeNodeConfig("10"), true);
  expectError<std::invalid_argument>(
      [&] { modelFromConfig({100}, 12, narrow, false); },
      "Expected model with output dim 12, but the model config yielded a model with output dim "
      "10.");

  // Plain text is unscrambled like any file and is no longer JSON.
  const std::string plain = writeConfigFile("plain.cfg", threeNodeConfig("7"), false);
  expectError<std::invalid_argument>([&] { modelFromConfig({100}, 7, plain, false); },
                                     "Invalid model config found at the path: " + plain + "\n");

  // So is a configuration the builder refuses, and JSON with comments.
  const std::string bad_node = writeConfigFile(
      "bad_node.cfg", R"({"inputs": ["i"], "nodes": [7], "output": "i", "loss": "x"})", true);
  expectError<std::invalid_argument>([&] { modelFromConfig({100}, 7, bad_node, false); },
                                     "Invalid model config found at the path: " + bad_node + "\n");
  const std::string commented =
      writeConfigFile("commented.cfg", "// note\n" + threeNodeConfig("7"), true);
  expectError<std::invalid_argument>([&] { modelFromConfig({100}, 7, commented, false); },
                                     "Invalid model config found at the path: " + commented + "\n");
}

TEST(ModelConstructionTest, ReplacementChecks) {
  vorn::ModelPtr current = defaultModel(100, 8, 3, false, false, true, true, false, false);
  EXPECT_NO_THROW(
      setModel(current, defaultModel(100, 16, 3, true, true, false, false, false, true)));

  expectError<std::invalid_argument>(
      [&] { setModel(current, defaultModel(50, 8, 3, false, false, true, true, false, false)); },
      "Input dim mismatch in set_model.");
  expectError<std::invalid_argument>(
      [&] { setModel(current, defaultModel(100, 8, 4, false, false, true, true, false, false)); },
      "Output dim mismatch in set_model.");
  expectError<std::invalid_argument>(
      [&] { setModel(current, defaultModel(100, 8, 3, false, false, true, true, true, false)); },
      "Label dim mismatch in set_model.");

  // Two outputs, the first as wide as the current one.
  auto two_outputs = testing::twoOutputModel(100, 3);
  expectError<std::invalid_argument>([&] { setModel(current, two_outputs); },
                                     "Output dim mismatch in set_model.");
  EXPECT_FALSE(hasSoftmaxOutput(two_outputs));
}

}  // namespace
}  // namespace kestrin::automl::pax::utils
