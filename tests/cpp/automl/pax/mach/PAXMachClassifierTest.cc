/*
 * Exercises construction, option checks, training, evaluation and cold start of a hash-bucket
 * classifier. Tests pass options to buildClassifier and look at the index, sampler, model and
 * featurizer that result, or feed in-memory CSV lines through csv() to the training calls. Several
 * cases carry two faults at once, so that the message received shows which check runs first.
 * Others count the draws from the global generator or the entries of the returned history to pin
 * down behaviour that leaves no other trace.
 */
#include "automl/pax/mach/PAXMachClassifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/mach/MachClassifierFixtures.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::VectorDataSource;
using testing::buildClassifier;
using testing::fewHashes;

// Tells whether the output layer picks its active neurons through the hash index. The output layer
// is the last op in execution order, and the cast of its neuron index gives null for another kind
// of index or none, which becomes false. The op itself has to be a FullyConnected, since that cast
// is not checked.
bool samplesThroughIndex(const PAXMachClassifier& backend) {
  auto op =
      std::dynamic_pointer_cast<vorn::FullyConnected>(backend.model()->opExecutionOrder().back());
  return static_cast<bool>(
      std::dynamic_pointer_cast<vorn::MachNeuronIndex>(op->kernel()->neuronIndex()));
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// The first line is the header, so a list holding nothing else is a source without rows.
std::shared_ptr<VectorDataSource> csv(std::vector<std::string> lines) {
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// Checks the default shape of the index on both sides of a threshold. Up to 4999 classes the
// bucket count equals the class count; from 5000 on it is far smaller, here 5000 / 25 = 200.
TEST(PAXMachClassifier, TheIndexHoldsEveryClass) {
  struct Case {
    uint32_t n_classes;
    uint32_t buckets;
  };
  for (const auto& c : std::vector<Case>{{4999, 4999}, {5000, 200}}) {
    auto backend = buildClassifier(c.n_classes, {});
    EXPECT_EQ(backend->machIndex()->numBuckets(), c.buckets) << c.n_classes;
    EXPECT_EQ(backend->machIndex()->numHashes(), 7U);
    EXPECT_EQ(backend->machIndex()->numEntities(), c.n_classes);
    EXPECT_EQ(backend->getIndex(), backend->machIndex());
  }
  auto backend = buildClassifier(10, fewHashes());
  // Building an index again with the same arguments must give the same buckets for each id, so the
  // assignment is reproducible and not drawn from the global generator.
  auto expected = dataset::mach::MachIndex::make(10, 2, 10, 341);
  for (uint32_t id = 0; id < 10; id++) {
    EXPECT_EQ(backend->machIndex()->getHashes(id), expected->getHashes(id));
  }
  EXPECT_EQ(backend->defaultTopKToReturn(), 5U);
  EXPECT_EQ(backend->numBucketsToEval(), 25U);
  EXPECT_FALSE(backend->rlhfSampler());
  EXPECT_EQ(backend->featurizer(), nullptr);
  // The first dimension is the number of buckets. The second belongs to the raw label ids and is
  // the largest 32-bit value, so it puts no practical bound on them.
  EXPECT_EQ(backend->model()->labelDims(), (std::vector<uint32_t>{10, 4294967295U}));
  // Bucket labels, then label ids, after the input.
  EXPECT_EQ(backend->datasetFactory()->trainingFeaturizer()->blockGroups().size(), 3U);
  EXPECT_EQ(backend->datasetFactory()->trainingFeaturizer()->blockGroups()[1].blocks().at(0),
            backend->machLabelBlock());
}

// An option of the wrong type is refused, not converted: the integer 1 does not pass for true.
// Without options the classifier wants 7 hashes, which cannot fit 5 classes and thus 5 buckets.
TEST(PAXMachClassifier, RefusedConstructions) {
  ArgumentMap integer_rlhf;
  integer_rlhf.set("rlhf", uint32_t{1});
  ArgumentMap integer_parallel;
  integer_parallel.set("force_parallel", uint32_t{1});
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  std::vector<Case> cases = {
      {[] { buildClassifier(5, {}); }, "Can't have more hashes than buckets"},
      {[&] { buildClassifier(10, integer_rlhf); }, "Expected parameter 'rlhf' to have type bool."},
      {[&] { buildClassifier(10, integer_parallel); },
       "Expected parameter 'force_parallel' to have type boolean."},
      {[] { buildClassifier(10, fewHashes(), /* integer_target= */ false); },
       "Option 'integer_target=True' must be specified when using extreme classification "
       "options."},
  };
  for (const auto& c : cases) {
    expectError<std::invalid_argument>(c.build, c.message);
  }
  // The target check comes after the model build.
  ArgumentMap withdrawn = fewHashes();
  // Combined below with a target that is not an integer. The message about this option wins, which
  // proves the order of the two checks.
  withdrawn.set("use_bias", false);
  expectError<std::invalid_argument>(
      [&] { buildClassifier(10, withdrawn, /* integer_target= */ false); },
      "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.");
}

// The option reads, the model builder and the integer-label check all come
// before the index refuses more hashes than buckets.
TEST(PAXMachClassifier, TheIndexRefusesItsShapeAfterTheOtherSteps) {
  ArgumentMap withdrawn = fewHashes(30);
  withdrawn.set("use_bias", false);
  ArgumentMap integer_freeze = fewHashes(30);
  integer_freeze.set("freeze_hash_tables", uint32_t{1});
  ArgumentMap no_room = fewHashes();
  no_room.set("rlhf", true);
  no_room.set("rlhf_balancing_samples_per_doc", uint32_t{0});
  // An output too wide to build over fewer buckets than hashes is refused as
  // the index refuses it, not as a size of n_classes.
  ArgumentMap too_wide = fewHashes(4294967295U);
  too_wide.set("embedding_dimension", uint32_t{4096});
  // With 7 hashes the same class count passes the comparison of hashes and buckets, so the size
  // limit is what refuses it. Together the two cases show that the hash count decides which
  // message appears.
  ArgumentMap wide_enough = fewHashes(7);
  wide_enough.set("embedding_dimension", uint32_t{4096});
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { buildClassifier(20, fewHashes(30), /* integer_target= */ false); },
       "Option 'integer_target=True' must be specified when using extreme classification "
       "options."},
      {[&] { buildClassifier(20, withdrawn); },
       "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'."},
      {[&] { buildClassifier(20, integer_freeze); },
       "Expected parameter 'freeze_hash_tables' to have type boolean."},
      {[] { buildClassifier(20, fewHashes(30)); }, "Can't have more hashes than buckets"},
      {[&] { buildClassifier(4294967295U, too_wide); }, "Can't have more hashes than buckets"},
      {[&] { buildClassifier(4294967295U, wide_enough); },
       "Invalid parameter: n_classes asks for more than 2^40 bytes."},
      {[&] { buildClassifier(10, no_room); },
       "Invalid parameter: rlhf_balancing_samples_per_doc must be greater than 0."},
  };
  for (const auto& c : cases) {
    expectError<std::invalid_argument>(c.build, c.message);
  }
}

// The preset wins over an explicit option: 1000 buckets are asked for and 50000 are built. It also
// raises the hashes from 7 to 8, sets the input width, and brings a sampler although rlhf is not
// given.
TEST(PAXMachClassifier, QuorraPresets) {
  ArgumentMap options;
  options.set("quorra", true);
  options.set("extreme_output_dim", uint32_t{1000});
  auto backend = buildClassifier(1000, options);
  EXPECT_EQ(backend->machIndex()->numBuckets(), 50000U);
  EXPECT_EQ(backend->machIndex()->numHashes(), 8U);
  EXPECT_EQ(backend->model()->inputDims().at(0), 50000U);
  EXPECT_EQ(backend->datasetFactory()->options().feature_hash_range, 50000U);
  ASSERT_TRUE(backend->rlhfSampler());
  EXPECT_EQ(backend->rlhfSampler()->maxDocs(), 1000U);
  EXPECT_EQ(backend->rlhfSampler()->maxSamplesPerDoc(), 10U);
}

// The output layer samples through the index only while few buckets are occupied. Here 10 labels
// with 8 hashes fill at most 80 of 50000 buckets, or 0.16 percent, which is below the threshold of
// 0.01. The dense case has 100000 * 7 = 700000 hashes for 4000 buckets, so practically none stay
// empty.
TEST(PAXMachClassifier, TheSwitchFollowsTheShareOfNonEmptyBuckets) {
  ArgumentMap sparse = fewHashes(8);
  sparse.set("extreme_output_dim", uint32_t{50000});
  // A narrow embedding keeps the 50000 wide output layer at 200000 weights.
  sparse.set("embedding_dimension", uint32_t{4});
  EXPECT_TRUE(samplesThroughIndex(*buildClassifier(10, sparse)));
  auto dense = buildClassifier(100000, {});
  EXPECT_EQ(dense->machIndex()->numBuckets(), 4000U);
  EXPECT_FALSE(samplesThroughIndex(*dense));

  auto backend = buildClassifier(10, sparse);
  // No share of occupied buckets is below zero, so this turns the index off. Setting 0.01 again
  // must turn it back on, which shows that the choice is made anew with each change of the
  // threshold.
  backend->setMachSamplingThreshold(0.0F);
  EXPECT_FALSE(samplesThroughIndex(*backend));
  backend->setMachSamplingThreshold(0.01F);
  EXPECT_TRUE(samplesThroughIndex(*backend));
}

TEST(PAXMachClassifier, TrainingFailures) {
  ArgumentMap rlhf = fewHashes();
  rlhf.set("rlhf", true);
  auto with_sampler = buildClassifier(10, rlhf);
  const auto weights_before = with_sampler->model()->opExecutionOrder().back();
  expectError<std::invalid_argument>(
      [&] {
        with_sampler->train(csv({"text,id"}), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr, {},
                            {});
      },
      "No data found for training.");

  auto backend = buildClassifier(10, fewHashes());
  // Id 10 is the first one past the valid range of 0 to 9. Training refuses it and the entity
  // count stays at 10, so an unknown label is not added to the index along the way.
  expectError<std::invalid_argument>(
      [&] {
        backend->train(csv({"text,id", "a b,10"}), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr,
                       {}, {});
      },
      "Invalid entity in index: 10.");
  EXPECT_EQ(backend->machIndex()->numEntities(), 10U);
  expectError<std::invalid_argument>(
      [&] {
        backend->trainBatch({{{"x", "a"}, {"id", "1"}}}, 0.01F);
      },
      "Input column name 'x' not found in data_types.");
  expectError<std::invalid_argument>([&] { backend->toArchive(true); },
                                     "To archive is not supported for v1 mach.");
  expectError<std::invalid_argument>(
      [&] { backend->getMetrics({"precision@0"}, "val_"); },
      "Invalid metric 'precision@0'. Please use precision@k, recall@k, or loss.");
  // Three names give two entries because results are keyed by metric name and "loss" appears
  // twice.
  EXPECT_EQ(backend->getMetrics({"loss", "hash_recall@10", "loss"}, "train_").size(), 2U);
  EXPECT_NO_THROW(backend->verifyCanDistribute());
}

// Pairs each unsupported call with the name that its message must contain, which is the Python
// spelling and not the C++ one. The arguments are placeholders, among them null pointers and empty
// maps, so the refusal has to come before any of them is used.
TEST(PAXMachClassifier, UnsupportedOperationsNameTheirPythonMethod) {
  auto backend = buildClassifier(10, fewHashes());
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"set_output_sparsity", [&] { backend->setOutputSparsity(0.5F, false); }},
      {"predict_activations_batch", [&] { backend->predictActivationsBatch({}, false); }},
      {"explain",
       [&] {
         backend->explain({{"text", "a"}}, std::nullopt);
       }},
      {"class_name", [&] { backend->className(1); }},
      {"list_ner_tags", [&] { backend->listNerTags(); }},
      {"index_nodes", [&] { backend->indexNodes(nullptr); }},
      {"clear_graph", [&] { backend->clearGraph(); }},
      {"insert_new_doc_ids", [&] { backend->insertNewDocIds(nullptr); }},
      {"cold_start_with_balancing_samples",
       [&] {
         backend->coldStartWithBalancingSamples(nullptr, {}, {}, 0.1F, 1, {}, {}, quiet(),
                                                std::nullopt, {});
       }},
      {"save_cpp_classifier", [&] { backend->saveCppClassifier("unused"); }},
      {"add_new_rule", [&] { backend->addNewRule("rule"); }},
      {"add_new_entity_to_model", [&] { backend->addNewEntityToModel({}); }},
  };
  for (const auto& [name, call] : cases) {
    expectError<std::runtime_error>(
        call, "Method '" + name + "' is not supported for this type of model.");
  }
}

// Training with the sampler on stores labelled rows in it, up to its limits. Three documents carry
// a label but the limit is 2, so two remain; the test does not fix which ones. The last row has an
// empty label.
TEST(PAXMachClassifier, TrainingFillsTheSampler) {
  ArgumentMap rlhf = fewHashes();
  rlhf.set("rlhf", true);
  rlhf.set("rlhf_balancing_docs", uint32_t{2});
  auto backend = buildClassifier(10, rlhf);
  backend->train(csv({"text,id", "a b,1", "c d,2", "e f,3", "g,"}), 0.01F, 1, {"loss"}, nullptr, {},
                 {}, quiet(), nullptr, {}, {});
  ASSERT_TRUE(backend->rlhfSampler());
  EXPECT_EQ(backend->rlhfSampler()->samples().size(), 2U);
  for (const auto& [doc, pairs] : backend->rlhfSampler()->samples()) {
    // Each document appears in one row and training runs for one epoch, so one sample per document
    // is stored.
    ASSERT_EQ(pairs.size(), 1U);
    // The label vector holds the document's buckets.
    std::set<uint32_t> buckets(pairs[0].second.active_neurons,
                               pairs[0].second.active_neurons + pairs[0].second.len);
    // Compared as sets, since the order of the buckets in the label vector carries no meaning.
    auto expected = backend->machIndex()->getHashes(doc);
    EXPECT_EQ(buckets, std::set<uint32_t>(expected.begin(), expected.end()));
  }
}

// Its evaluation loader takes no shuffle configuration: one seed drawn.
TEST(PAXMachClassifier, EvaluationDrawsOneShuffleSeed) {
  auto backend = buildClassifier(10, fewHashes());
  // A second generator with the same seed follows the global one step by step. Skipping one value
  // from it accounts for the single draw in the evaluation; had the evaluation drawn none or two,
  // the next values would not match.
  std::mt19937 expected(5);
  set_seed(5);
  backend->evaluate(csv({"text,id", "a b,1", "c d,2"}), {"loss"}, false, false, {}, {});
  expected();
  EXPECT_EQ(global_random::nextSeed(), expected());
}

// Trains from title and body columns in two ways. Without a variable length configuration, 2
// epochs give 2 loss entries.
TEST(PAXMachClassifier, ColdStart) {
  auto backend = buildClassifier(10, fewHashes());
  auto data = csv({"title,body,id", "red apple,sweet fruit,1", "green leaf,plant part,2"});
  const auto history = backend->coldstart(data, {"title"}, {"body"}, std::nullopt, 0.01F, 2,
                                          {"loss"}, nullptr, {}, {}, quiet(), nullptr, {}, {});
  ASSERT_TRUE(std::holds_alternative<vorn::History>(history));
  EXPECT_EQ(std::get<vorn::History>(history).at("train_loss").size(), 2U);

  data::VariableLengthConfig variable;
  // A cold start without augmentation leaves the source read to its end.
  data->restart();
  // With zero epochs there is nothing to report, so the history is empty but still returned as a
  // history.
  const auto none = backend->coldstart(data, {"title"}, {"body"}, variable, 0.01F, 0, {"loss"},
                                       nullptr, {}, {}, quiet(), nullptr, {}, {});
  EXPECT_TRUE(std::get<vorn::History>(none).empty());
  // With a variable length configuration, 3 epochs leave a single loss entry. The history does not
  // build up over the epochs as it does in the first call, so its length cannot be read as the
  // number of epochs.
  const auto last = backend->coldstart(data, {"title"}, {"body"}, variable, 0.01F, 3, {"loss"},
                                       nullptr, {}, {}, quiet(), nullptr, {}, {});
  EXPECT_EQ(std::get<vorn::History>(last).at("train_loss").size(), 1U);
  EXPECT_EQ(backend->coldStartMetaData()->label_column_name, "id");
}

}  // namespace
}  // namespace kestrin::automl::pax
