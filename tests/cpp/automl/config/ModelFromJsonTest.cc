/*
 * Builds models from JSON descriptions and checks the resulting graph, the accepted forms of each
 * setting and the refusals. Most tests take the small description from threeNodes, edit one or two
 * fields and pass it to build, which supplies the output width and a single input of width 100.
 * Errors are matched by type and message, so rewording a message in the builder means changing it
 * here too. Size limits come in two kinds: one on single settings and one on the model as a whole.
 */
#include "automl/config/ModelFromJson.h"

#include "automl/config/ConfigValues.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/RobeZ.h"

namespace kestrin::automl::config {
namespace {

using kestrin::testing::expectError;

// One input, an embedding, and an output of the backend's width.
json threeNodes() {
  // Tests reach these nodes by index, 0 for the embedding and 1 for the output, so keep their
  // order.
  return json::parse(R"({
    "inputs": ["input"],
    "nodes": [
      {"name": "hidden", "type": "embedding", "dim": 16, "activation": "relu",
       "predecessor": "input"},
      {"name": "output", "type": "fully_connected", "dim": {"param_name": "output_dim"},
       "sparsity": 1.0, "activation": "softmax", "predecessor": "hidden"}
    ],
    "output": "output",
    "loss": "categoricalcrossentropyloss"
  })");
}

pax::ArgumentMap outputDim(uint32_t dim) {
  pax::ArgumentMap parameters;
  // Stored as an unsigned integer because the reference in "dim" checks the type; a float of the
  // same value is refused.
  parameters.set("output_dim", dim);
  return parameters;
}

vorn::ModelPtr build(const json& config) {
  // The single width of 100 pairs with the single name in "inputs"; the two counts must agree.
  return modelFromJson(config, outputDim(12), {100}, /*extra_label=*/false);
}

// Returns a reference into the caller's object, so assignments edit it in place. It no longer
// finds the output once a node is inserted before it.
json& outputNode(json& config) { return config["nodes"][1]; }

TEST(ModelFromJsonTest, ThreeNodeExampleTakesTheUserOutputWidth) {
  vorn::ModelPtr model = build(threeNodes());
  // The input counts as a computation, next to the embedding and the output.
  EXPECT_EQ(model->allComputations().size(), 3u);
  EXPECT_EQ(model->outputs().at(0)->dim(), 12u);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{100});
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{12});

  vorn::ModelPtr with_extra = modelFromJson(threeNodes(), outputDim(12), {100}, true);
  // The extra label gets the largest uint32_t as its width, 2^32 - 1 = 4294967295.
  EXPECT_EQ(with_extra->labelDims(), (std::vector<uint32_t>{12, 4294967295u}));
}

TEST(ModelFromJsonTest, LiteralsAreStrictAboutTheirKind) {
  json integer_sparsity = threeNodes();
  // JSON keeps integers and floats apart, so 1 is not a float literal and falls through to the
  // branch that expects a parameter reference.
  outputNode(integer_sparsity)["sparsity"] = 1;
  expectError<std::invalid_argument>(
      [&] { build(integer_sparsity); },
      "Expected an object containing the user input parameter name if parameter 'sparsity' is "
      "not specified as a literal.");

  json fraction_sparsity = threeNodes();
  // The exponent form parses as a float, so it is accepted and reaches the kernel as 0.5.
  outputNode(fraction_sparsity)["sparsity"] = json::parse("5e-1");
  auto op = std::dynamic_pointer_cast<vorn::FullyConnected>(
      build(fraction_sparsity)->outputs().at(0)->op());
  ASSERT_NE(op, nullptr);
  EXPECT_FLOAT_EQ(op->kernel()->sparsity(), 0.5F);

  json float_dim = threeNodes();
  // The reverse case: a whole number written as a float is not an integer literal.
  outputNode(float_dim)["dim"] = 100.0;
  expectError<std::invalid_argument>(
      [&] { build(float_dim); },
      "Expected an object containing the user input parameter name if parameter 'dim' is not "
      "specified as a literal.");
}

TEST(ModelFromJsonTest, ReferencesResolveThroughTheUserParameters) {
  pax::ArgumentMap parameters = outputDim(12);
  parameters.set("size", std::string("large"));
  json config = threeNodes();
  // The user's value "large" picks the entry 32, which becomes the width of the embedding,
  // computation 1 after the input.
  config["nodes"][0]["dim"] =
      json::parse(R"({"param_name": "size", "param_options": {"small": 8, "large": 32}})");
  EXPECT_EQ(modelFromJson(config, parameters, {100}, false)->allComputations()[1]->dim(), 32u);

  // An option's value converts by the JSON library's own rules.
  config["nodes"][0]["dim"]["param_options"]["large"] = "wide";
  // The library puts its own identifier in front of this text, so only the part that matters is
  // searched for.
  try {
    modelFromJson(config, parameters, {100}, false);
    ADD_FAILURE() << "no error";
  } catch (const json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("type must be number, but is string"),
              std::string::npos);
  }

  json unknown_parameter = threeNodes();
  outputNode(unknown_parameter)["dim"] = json::parse(R"({"param_name": "width"})");
  expectError<std::invalid_argument>([&] { build(unknown_parameter); },
                                     "No value specified for parameter 'width'.");

  // The parameter's type name is the configuration's, not the front's.
  pax::ArgumentMap float_dim;
  // 12.0F has a whole value, but the stored type decides, not the value.
  float_dim.set("output_dim", 12.0F);
  expectError<std::invalid_argument>([&] { modelFromJson(threeNodes(), float_dim, {100}, false); },
                                     "Expected parameter 'output_dim' to have type integer.");
}

TEST(ModelFromJsonTest, RefusesBadGraphs) {
  struct Case {
    std::string edit;
    std::function<void(json&)> apply;
    std::string message;
  };
  // Each edit is applied to a fresh copy of the three-node description, so cases do not build on
  // one another. Predecessors must be defined earlier in the list, which is why naming "output"
  // from the first node fails.
  const std::vector<Case> cases = {
      {"type is case-sensitive", [](json& c) { c["nodes"][0]["type"] = "Embedding"; },
       "Found unsupported node type 'Embedding'."},
      {"later predecessor", [](json& c) { c["nodes"][0]["predecessor"] = "output"; },
       "Could not find node 'output'."},
      {"unknown output", [](json& c) { c["output"] = "x"; }, "Could not find node 'x'."},
      {"two inputs for one dimension", [](json& c) { c["inputs"].push_back("second"); },
       "Expected inputs to be an array of input names of equal size to the number of input dims "
       "provided to the model."},
      {"input name not a string", [](json& c) { c["inputs"][0] = 3; },
       "Expect inputs to be an array of strings."},
      {"node not an object", [](json& c) { c["nodes"].push_back(7); },
       "Node config must be an json object."},
      {"sampling config is exact", [](json& c) { outputNode(c)["sampling_config"] = "Random"; },
       "Parameter 'sampling_config' must be a string 'random' indicating random sampling is "
       "used, or a string 'experimental_autotune' indicating experimental DWTA autotuner is "
       "used, or an object providing sampling parameters."},
      // The autotuners have no rule for such a sparsity: the layer refuses it first.
      {"sparsity below 0 to autotune",
       [](json& c) {
         outputNode(c)["sparsity"] = -0.5;
         outputNode(c)["sampling_config"] = "experimental_autotune";
       },
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"sparsity below 0 without sampling", [](json& c) { outputNode(c)["sparsity"] = -0.5; },
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"loss with underscores", [](json& c) { c["loss"] = "binary_cross_entropy_loss"; },
       "Invalid loss function 'binary_cross_entropy_loss' provided in model config."},
      {"missing key", [](json& c) { c.erase("loss"); }, "Expect object to contain key 'loss'."},
      {"nodes not an array", [](json& c) { c["nodes"] = json::object(); },
       "Expected 'nodes' to be an array."},
      {"name not a string", [](json& c) { c["nodes"][0]["name"] = 1; },
       "Expected 'name' to be a string."},
      {"activation node",
       [](json& c) {
         // Nothing consumes this node, yet it is still built and refused. The message shows
         // "sigmoid" because the name is lowercased before it is compared.
         c["nodes"].push_back({{"name", "act"},
                               {"type", "activation"},
                               {"predecessor", "hidden"},
                               {"activation", "Sigmoid"}});
       },
       "Invalid activation type 'sigmoid'. Please use 'relu' or 'tanh'."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.edit);
    json config = threeNodes();
    test.apply(config);
    expectError<std::invalid_argument>([&] { build(config); }, test.message);
  }
}

// Each of these would have the engine allocate far more than any machine
// holds; the builder refuses them before building anything.
TEST(ModelFromJsonTest, RefusesArraysPast2To40BytesNamingTheSetting) {
  struct Case {
    std::string edit;
    std::function<void(json&)> apply;
    std::string message;
  };
  // Sets the three factors of the table size, tables x 2^range_pow x reservoir_size, and leaves
  // the rest small.
  const auto sampling = [](uint32_t num_tables, uint32_t range_pow, uint32_t reservoir_size) {
    return json{{"num_tables", num_tables},         {"hashes_per_table", 1},
                {"range_pow", range_pow},           {"binsize", 8},
                {"reservoir_size", reservoir_size}, {"permutations", 1}};
  };
  // The embedding case depends on counting bytes: 4294967295 x 100 weights are about 0.43 x 10^12,
  // under 2^40 (about 1.1 x 10^12), but at 4 bytes each they come to about 1.72 x 10^12.
  const std::vector<Case> cases = {
      {"robez block",
       [](json& c) {
         // A block of 2^50 entries is past the limit whatever the lookups add.
         c["nodes"][0] = {{"name", "hidden"},
                          {"type", "robez"},
                          {"num_embedding_lookups", 4},
                          {"lookup_size", 4},
                          {"log_embedding_block_size", 50},
                          {"reduction", "sum"},
                          {"predecessor", "input"}};
       },
       "Invalid parameter: log_embedding_block_size asks for more than 2^40 bytes."},
      {"embedding weights", [](json& c) { c["nodes"][0]["dim"] = 4294967295u; },
       "Invalid parameter: 'dim' of node 'hidden' asks for more than 2^40 bytes."},
      {"hash table",
       [&](json& c) {
         outputNode(c)["sparsity"] = 0.5;
         // 2^10 tables x 2^31 buckets x 2^10 slots are 2^51 slots, past the limit even at one byte
         // each.
         outputNode(c)["sampling_config"] = sampling(1024, 31, 1024);
       },
       "Invalid parameter: 'sampling_config' of node 'output' asks for more than 2^40 bytes."},
      {"bucket count past 64 bits",
       [&](json& c) {
         outputNode(c)["sparsity"] = 0.5;
         // 2^64 does not fit in 64 bits and would wrap to 0, so the size has to be checked without
         // computing it that way. One table and one slot leave the exponent as the only cause.
         outputNode(c)["sampling_config"] = sampling(1, 64, 1);
       },
       "Invalid parameter: 'sampling_config' of node 'output' asks for more than 2^40 bytes."},
      {"autotuned hash table",
       [](json& c) {
         // The weights pass on their own: 2^31 outputs x 16 inputs x 4 bytes are 2^37 bytes. With
         // no sampling settings given, the table is sized from the sparsity, so the message names
         // that setting.
         outputNode(c)["dim"] = 2147483648u;
         outputNode(c)["sparsity"] = 0.001;
       },
       "Invalid parameter: 'sparsity' of node 'output' asks for more than 2^40 bytes."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.edit);
    json config = threeNodes();
    test.apply(config);
    expectError<std::invalid_argument>([&] { build(config); }, test.message);
  }
}

TEST(ModelFromJsonTest, ABoundOnTheWholeModelCountsEveryNode) {
  // The embedding alone holds 16 x 100 weights of 4 bytes.
  EXPECT_NO_THROW(modelFromJson(threeNodes(), outputDim(12), {100}, false, 16 * 100 * 4 + 4096));
  try {
    // The limit equals the embedding's weights, 6400 bytes, so the output layer's 12 x 16 x 4 =
    // 768 bytes of weights already exceed it. The first call passes because 4096 spare bytes cover
    // them.
    modelFromJson(threeNodes(), outputDim(12), {100}, false, 16 * 100 * 4);
    ADD_FAILURE() << "no error";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "The model config asks for more than 6400 bytes.");
  }
}

TEST(ModelFromJsonTest, LossesActivationsAndSamplingConfigurations) {
  json binary = threeNodes();
  // Loss names match in any case, though underscores are refused.
  binary["loss"] = "BINARYCROSSENTROPYLOSS";
  EXPECT_NE(std::dynamic_pointer_cast<vorn::BinaryCrossEntropy>(build(binary)->losses().at(0)),
            nullptr);

  json relu = threeNodes();
  // Inserted between its predecessor and the output, since a node can only refer to nodes listed
  // before it.
  relu["nodes"].insert(relu["nodes"].begin() + 1, json::object({{"name", "act"},
                                                                {"type", "activation"},
                                                                {"predecessor", "hidden"},
                                                                {"activation", "RELU"}}));
  // The insertion moved the output to index 2. It must be pointed at "act", or the activation
  // would feed nothing.
  relu["nodes"][2]["predecessor"] = "act";
  // Computation 2 follows the input and the embedding.
  EXPECT_NE(std::dynamic_pointer_cast<vorn::Relu>(build(relu)->allComputations()[2]->op()),
            nullptr);

  json sampled = threeNodes();
  // A sparsity below 1 makes the sampling settings matter; an object and the word "random" are
  // both accepted for them.
  outputNode(sampled)["sparsity"] = 0.25;
  outputNode(sampled)["sampling_config"] = json::parse(
      R"({"num_tables": 4, "hashes_per_table": 2, "range_pow": 6, "binsize": 8,
          "reservoir_size": 16, "permutations": 3})");
  EXPECT_EQ(build(sampled)->outputs().at(0)->dim(), 12u);
  outputNode(sampled)["sampling_config"] = "random";
  EXPECT_EQ(build(sampled)->outputs().at(0)->dim(), 12u);
  // A sampling object has to be complete, with no defaults filled in; the first missing key is
  // named.
  outputNode(sampled)["sampling_config"] = json::parse(R"({"num_tables": 4})");
  expectError<std::invalid_argument>([&] { build(sampled); },
                                     "Expect object to contain key 'hashes_per_table'.");
}

TEST(ModelFromJsonTest, RobeZAndLayerNormNodes) {
  // "use_bias" appears here but not in the three-node description, so the key is optional. The
  // mixed-case loss name is accepted as well.
  json config = json::parse(R"({
    "inputs": ["tokens"],
    "nodes": [
      {"name": "emb", "type": "robez", "num_embedding_lookups": 4, "lookup_size": 8,
       "log_embedding_block_size": 10, "reduction": "average", "predecessor": "tokens"},
      {"name": "norm", "type": "layernorm", "predecessor": "emb"},
      {"name": "out", "type": "fully_connected", "dim": 3, "sparsity": 1.0,
       "activation": "softmax", "predecessor": "norm", "use_bias": false}
    ],
    "output": "out",
    "loss": "CategoricalCrossEntropyLoss"
  })");
  // The settings are literals, so an empty argument map is enough.
  vorn::ModelPtr model = modelFromJson(config, {}, {50}, false);
  EXPECT_NE(std::dynamic_pointer_cast<vorn::RobeZ>(model->allComputations()[1]->op()), nullptr);
  EXPECT_EQ(model->outputs().at(0)->dim(), 3u);
}

}  // namespace
}  // namespace kestrin::automl::config
