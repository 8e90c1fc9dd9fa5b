/*
 * Exercises how a PAXMach backend is built and reconfigured: the size and seed of its label index,
 * refused options, the quorra preset, the choice of output sampler, the store of balancing samples
 * and the replacement of its model. Each test builds a fresh backend from a target type and an
 * option map, then inspects the resulting index, network and store. Options act at construction,
 * while the sampling threshold, the store and the model can also be changed afterwards. Failed
 * changes are followed by a look at the state they must leave alone.
 */
#include "automl/pax/mach/PAXMach.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automl/pax/BackendFixtures.h"
#include "automl/pax/mach/MachFixtures.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "mach/AutotuneSparsity.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

using testing::build;
using testing::ConstructedMach;
using testing::smallInput;
using testing::smallModel;
using testing::target;

// Relies on the output layer being the last op in execution order. The cast gives null for any
// other op type, so callers need a model with a fully connected output.
std::shared_ptr<vorn::FullyConnected> outputOp(const PAXMach& backend) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(
      backend.model()->opExecutionOrder().back());
}

// False both when the kernel has no neuron index and when it has one of another kind, so a test
// that cares about the difference must look at neuronIndex() itself.
bool samplesThroughIndex(const PAXMach& backend) {
  return static_cast<bool>(
      std::dynamic_pointer_cast<vorn::MachNeuronIndex>(outputOp(backend)->kernel()->neuronIndex()));
}

// 4999 classes get one bucket each, while 5000 classes get 5000 / 25 = 200 and 100000 get 4000.
// The first two cases pin both sides of that switch.
TEST(PAXMach, BucketCountFollowsTheClassCount) {
  struct Case {
    size_t n_classes;
    uint32_t buckets;
  };
  for (const auto& c : std::vector<Case>{{4999, 4999}, {5000, 200}, {100000, 4000}}) {
    auto backend = build(target(c.n_classes));
    EXPECT_EQ(backend.machIndex()->numBuckets(), c.buckets) << c.n_classes;
    EXPECT_EQ(backend.machIndex()->numHashes(), 7U);
    // The class count sizes the index but adds no labels; they have to be inserted separately.
    EXPECT_EQ(backend.machIndex()->numEntities(), 0U);
    EXPECT_EQ(outputOp(backend)->dim(), c.buckets);
    EXPECT_EQ(backend.model()->inputDims().at(0), 1000U);
  }
  auto backend = build(target(10));
  EXPECT_EQ(backend.defaultTopKToReturn(), 5U);
  EXPECT_EQ(backend.numBucketsToEval(), 25U);
  EXPECT_EQ(backend.machSamplingThreshold(), 0.01F);
  EXPECT_FALSE(backend.balancingSamples());
  // The bucket labels, then the document ids of unbounded dimension.
  EXPECT_EQ(backend.model()->labelDims(), (std::vector<uint32_t>{10, 4294967295U}));

  // Explicit sizes win over the derived ones: 100000 classes would otherwise give 4000 buckets and
  // 7 hashes.
  ArgumentMap explicit_sizes = smallModel();
  explicit_sizes.set("extreme_output_dim", uint32_t{300});
  explicit_sizes.set("extreme_num_hashes", uint32_t{3});
  auto sized = build(target(100000), explicit_sizes);
  EXPECT_EQ(sized.machIndex()->numBuckets(), 300U);
  EXPECT_EQ(sized.machIndex()->numHashes(), 3U);
}

// Each case expects std::invalid_argument with an exact message, so rewording an error in the
// backend means changing it here.
TEST(PAXMach, RefusedTargetsAndOptions) {
  const std::string no_n_classes =
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).";
  // Giving the bucket count directly does not replace n_classes; the target is refused all the
  // same.
  ArgumentMap with_buckets = smallModel();
  with_buckets.set("extreme_output_dim", uint32_t{100});
  // Option types are strict. An integer is not widened to a float threshold, a whole-valued float
  // is not taken as a hash count, and 1 does not stand for true.
  ArgumentMap integer_threshold = smallModel();
  integer_threshold.set("mach_sampling_threshold", uint32_t{1});
  ArgumentMap float_hashes = smallModel();
  float_hashes.set("extreme_num_hashes", 2.0F);
  ArgumentMap integer_quorra;
  integer_quorra.set("quorra", uint32_t{1});

  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // The string spellings get the message asking for 'int', whereas "float" is reported as an
  // invalid type altogether.
  std::vector<Case> cases = {
      {[] { build(target(std::nullopt)); }, no_n_classes},
      {[&] { build(target(std::nullopt), with_buckets); }, no_n_classes},
      {[] { build(target(10, "STR")); },
       "Option type='int' for the target data type must be specified when using extreme "
       "classification options."},
      {[] { build(target(10, "string")); },
       "Option type='int' for the target data type must be specified when using extreme "
       "classification options."},
      {[] { build(target(10, "float")); },
       "Invalid categorical type. Must be either 'int' or 'str'."},
      {[&] { build(target(10), integer_threshold); },
       "Expected parameter 'mach_sampling_threshold' to have type float."},
      {[&] { build(target(10), float_hashes); },
       "Expected parameter 'extreme_num_hashes' to have type integer."},
      {[&] { build(target(10), integer_quorra); },
       "Expected parameter 'quorra' to have type boolean."},
  };
  for (const auto& c : cases) {
    expectError<std::invalid_argument>(c.build, c.message);
  }
  ArgumentMap no_buckets = smallModel();
  no_buckets.set("extreme_output_dim", uint32_t{0});
  // No bucket can hold a label's hashes.
  expectError<std::invalid_argument>([&] { build(target(10), no_buckets); },
                                     "Can't have more hashes than buckets");
  // Zero classes give zero buckets under the one-per-class rule, so this ends in the same index
  // error as the explicit zero above.
  expectError<std::invalid_argument>([&] { build(target(0)); },
                                     "Can't have more hashes than buckets");
  // The type name is matched without regard to case, and the long spelling counts as 'int'.
  EXPECT_NO_THROW(build(target(10, "Integer")));
  EXPECT_NO_THROW(build(target(10, "INT")));
}

// The backend's index is compared with one made directly with 1000 buckets, 7 hashes and a known
// seed. Equal buckets for the same labels mean equal seeds, which shows that 341 is used when no
// seed is given.
TEST(PAXMach, TheIndexSeedCanBeChosen) {
  auto buckets_of = [](ArgumentMap options) {
    auto backend = build(target(1000), std::move(options));
    // The labels go in with the same call and in the same order as for the reference index, so
    // that only the seed can make the buckets differ.
    backend.machIndex()->insertNewEntities({1, 2, 3});
    return std::vector{backend.machIndex()->getHashes(1), backend.machIndex()->getHashes(2)};
  };
  auto expected_index = dataset::mach::MachIndex::make(1000, 7, 0, 341);
  expected_index->insertNewEntities({1, 2, 3});
  EXPECT_EQ(buckets_of(smallModel()),
            (std::vector{expected_index->getHashes(1), expected_index->getHashes(2)}));

  ArgumentMap seeded = smallModel();
  seeded.set("mach_index_seed", uint32_t{5});
  auto reseeded = dataset::mach::MachIndex::make(1000, 7, 0, 5);
  reseeded->insertNewEntities({1, 2, 3});
  EXPECT_EQ(buckets_of(seeded), (std::vector{reseeded->getHashes(1), reseeded->getHashes(2)}));
}

// The options contradict the preset on purpose: 1000 buckets become 50000, and an embedding
// dimension of 16 becomes 2048. The preset also sets 8 hashes and turns on the balancing store,
// whose two dimensions follow the model's input and output.
TEST(PAXMach, QuorraPresetsOverrideTheOptions) {
  ArgumentMap options;
  options.set("quorra", true);
  options.set("extreme_output_dim", uint32_t{1000});
  options.set("embedding_dimension", uint32_t{16});
  options.set("use_tanh", false);
  auto backend = build(target(1000), options, TabularOptions{});
  EXPECT_EQ(backend.machIndex()->numBuckets(), 50000U);
  EXPECT_EQ(backend.machIndex()->numHashes(), 8U);
  EXPECT_EQ(backend.model()->inputDims().at(0), 50000U);
  EXPECT_EQ(outputOp(backend)->inputDim(), 2048U);
  ASSERT_TRUE(backend.balancingSamples());
  EXPECT_EQ(backend.balancingSamples()->maxDocs(), 1000U);
  EXPECT_EQ(backend.balancingSamples()->maxSamplesPerDoc(), 10U);
  EXPECT_EQ(backend.balancingSamples()->indicesDim(), 50000U);
  EXPECT_EQ(backend.balancingSamples()->labelDim(), 50000U);
  // The default model's two biases are off, as the preset means.
  auto ops = backend.model()->opExecutionOrder();
  // The hidden embedding runs just before the output layer, hence the second op from the end.
  auto hidden = std::dynamic_pointer_cast<vorn::Embedding>(ops.at(ops.size() - 2));
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->useBias());
  EXPECT_FALSE(outputOp(backend)->kernel()->useBias());

  // The featurizer hashes into the model's narrower input.
  auto inputs = backend.featurizer()->featurizeInputBatch(
      {{{"text", "many different words hashed into the input range of the model"}},
       {{"text", "another row with other words 123 456 789"}}});
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0]->dim(), 50000U);
  // Every active index must lie below the input dimension, since it selects a row of the embedding
  // table. The length is asserted first because an empty vector would pass the loop without
  // checking anything.
  for (size_t row = 0; row < inputs[0]->batchSize(); row++) {
    const VornVector& vector = inputs[0]->getVector(row);
    ASSERT_GT(vector.len, 0U);
    for (uint32_t i = 0; i < vector.len; i++) {
      EXPECT_LT(vector.active_neurons[i], 50000U);
    }
  }
}

// The index is used for sampling when it holds labels and its share of non-empty buckets does not
// exceed the threshold. Otherwise the output layer keeps its hash tables and the autotuned
// sparsity. The test walks through both reasons for keeping them.
TEST(PAXMach, TheSwitchSamplesThroughANonEmptyIndexOnly) {
  ArgumentMap options = smallModel();
  options.set("mach_sampling_threshold", 1.0F);
  options.set("extreme_output_dim", uint32_t{1000});
  auto backend = build(target(100000), options);
  // An empty index has no bucket to activate.
  EXPECT_FALSE(samplesThroughIndex(backend));
  const float lsh_sparsity = mach::autotuneSparsity(1000);
  EXPECT_EQ(outputOp(backend)->sparsity(), lsh_sparsity);
  // Setting the threshold again changes nothing while the index is empty, even at the most
  // permissive value.
  backend.setMachSamplingThreshold(1.0F);
  EXPECT_FALSE(samplesThroughIndex(backend));

  // Four labels with 7 hashes each fill at most 28 of the 1000 buckets, a share of no more than
  // 0.028 and well under the threshold of 1.0.
  backend.machIndex()->insertNewEntities({1, 2, 3, 4});
  // The value is unchanged, but the call makes the backend choose again, this time against the
  // filled index. The sparsity then equals the share of non-empty buckets.
  backend.setMachSamplingThreshold(1.0F);
  EXPECT_TRUE(samplesThroughIndex(backend));
  EXPECT_EQ(outputOp(backend)->sparsity(), backend.machIndex()->nonemptyBucketFraction());
  EXPECT_EQ(backend.machSamplingThreshold(), 1.0F);

  // Zero is below any non-empty share, so sampling goes back. A neuron index must still be
  // present, only not the label-based one, and the sparsity must return to its former value.
  backend.setMachSamplingThreshold(0.0F);
  EXPECT_FALSE(samplesThroughIndex(backend));
  EXPECT_TRUE(outputOp(backend)->kernel()->neuronIndex());
  EXPECT_EQ(outputOp(backend)->sparsity(), lsh_sparsity);

  // A share above the threshold keeps the hash tables.
  backend.setMachSamplingThreshold(0.001F);
  EXPECT_FALSE(samplesThroughIndex(backend));
}

// A second call leaves the existing store alone, so the limits stay at 1000 and 10 instead of
// becoming 10 and 2. The store's dimensions come from the model: 1000 inputs and 300 buckets.
TEST(PAXMach, EnablingTheStoreOnce) {
  auto backend = build(target(300));
  backend.enableRlhf(1000, 10);
  backend.enableRlhf(10, 2);
  ASSERT_TRUE(backend.balancingSamples());
  EXPECT_EQ(backend.balancingSamples()->maxDocs(), 1000U);
  EXPECT_EQ(backend.balancingSamples()->maxSamplesPerDoc(), 10U);
  EXPECT_EQ(backend.balancingSamples()->indicesDim(), 1000U);
  EXPECT_EQ(backend.balancingSamples()->labelDim(), 300U);

  auto other = build(target(300));
  expectError<std::invalid_argument>(
      [&] { other.enableRlhf(5, 0); },
      "Invalid parameter: num_balancing_samples_per_doc must be greater than 0.");
  // The refused call must not leave a store behind, since its presence is what marks the feature
  // as enabled here.
  EXPECT_FALSE(other.balancingSamples());
  // The same limits can be given as construction options. A zero is refused there too, but the
  // message names the option instead of the method's parameter.
  ArgumentMap options = smallModel();
  options.set("rlhf", true);
  options.set("rlhf_balancing_docs", uint32_t{20});
  options.set("rlhf_balancing_samples_per_doc", uint32_t{3});
  auto limited = build(target(300), options);
  EXPECT_EQ(limited.balancingSamples()->maxDocs(), 20U);
  EXPECT_EQ(limited.balancingSamples()->maxSamplesPerDoc(), 3U);
  options.set("rlhf_balancing_samples_per_doc", uint32_t{0});
  expectError<std::invalid_argument>(
      [&] { build(target(300), options); },
      "Invalid parameter: rlhf_balancing_samples_per_doc must be greater than 0.");
}

// The message carries the snake_case Python name, not the C++ one, and the type is
// std::runtime_error because the operation is unsupported whatever the arguments. That is why
// dummy values such as a null pointer are enough.
TEST(PAXMach, UnsupportedOperationsNameTheirPythonMethod) {
  auto backend = build(target(10));
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"set_output_sparsity", [&] { backend.setOutputSparsity(0.5F, false); }},
      {"explain",
       [&] {
         backend.explain({{"text", "a"}}, std::nullopt);
       }},
      {"class_name", [&] { backend.className(1); }},
      {"list_ner_tags", [&] { backend.listNerTags(); }},
      {"index_nodes", [&] { backend.indexNodes(nullptr); }},
      {"clear_graph", [&] { backend.clearGraph(); }},
      {"save_cpp_classifier", [&] { backend.saveCppClassifier("unused"); }},
      {"add_new_rule", [&] { backend.addNewRule("rule"); }},
      {"add_new_entity_to_model", [&] { backend.addNewEntityToModel({}); }},
  };
  for (const auto& [name, call] : cases) {
    expectError<std::runtime_error>(
        call, "Method '" + name + "' is not supported for this type of model.");
  }
}

TEST(PAXMach, ModelFeaturizerAndTextDataset) {
  auto backend = build(target(10));
  // These compare pointers: both accessors must hand out the same object, not equal copies.
  EXPECT_EQ(backend.model(), backend.classifier()->model());
  EXPECT_EQ(backend.featurizer(), backend.machFeaturizer());
  EXPECT_NO_THROW(backend.verifyCanDistribute());
  auto config = backend.textDatasetConfig();
  EXPECT_EQ(config.text_column, "text");
  EXPECT_EQ(config.label_column, "id");

  // Kept to show that a model with mismatched output is refused before the current one is
  // replaced.
  auto original = backend.model();
  expectError<std::invalid_argument>(
      [&] { backend.setModel(pax::testing::twoOutputModel(1000, 10)); },
      "Output dim mismatch in set_model.");
  EXPECT_EQ(backend.model(), original);

  // The second backend holds the very same model object afterwards, so a change to its weights
  // through one backend is seen by the other.
  auto other = build(target(10));
  other.setModel(backend.model());
  EXPECT_EQ(other.model(), backend.model());

  // With two text columns no single one can serve as the text input, so the backend is built
  // without a text dataset description. Construction succeeds and only asking for the
  // configuration throws.
  ColumnDataTypes two_texts = {{"text", kestrin::testing::textType()},
                               {"title", kestrin::testing::textType()},
                               {"id", target(10)}};
  ConstructedMach no_text_dataset(two_texts, {}, "id", target(10), smallInput(), std::nullopt,
                                  smallModel());
  expectError<std::runtime_error>(
      [&] { no_text_dataset.textDatasetConfig(); },
      "This method is only supported for models with a text input and a categorical output.");
}

}  // namespace
}  // namespace kestrin::automl::pax
