/*
 * Checks how the PAX front chooses and builds a backend from the column types, the target and the
 * options, and how its calls then reach that backend. A missing target is reported before any
 * option is looked at; graph columns and the target type then steer the choice, and a pretrained
 * base takes a path of its own. Tests recognise the chosen backend by a dynamic_cast on backend()
 * and tell refusals apart by their message, since many checks throw the same exception type. The
 * remaining tests cover migration of the older Mach backend, latency rounding, hash table size
 * estimates and the telemetry histograms.
 */
#include "automl/pax/PAX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "automl/pax/CallLatency.h"
#include "automl/pax/FrontFixtures.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/recurrent/PAXRecurrentClassifier.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"
#include "automl/pax/regression/PAXRegression.h"
#include "common/ExpectError.h"
#include "common/MetricsPage.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/optimizers/AdamFactory.h"
#include "generative/PretrainedBase.h"
#include "utils/telemetry/Telemetry.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::makeFront;

// The common tail of the errors for an unsupported target. It starts with the full stop that ends
// the sentence before it, so a test appends it directly after "is not valid" or "graph
// classification". It is compared with ==, so each space and line break counts.
const std::string kSupportedList =
    ".\nThe following target types are supported to initialize a Paxmodel: \n\n"
    "* Graph Classification -> vorn.types.categorical(type='int', n_classes=<num_classes>)\n"
    "* Text or Tabular Classification -> vorn.types.categorical(type='int' or 'str', "
    "n_classes=<num_classes>)\n"
    "* Extreme Classification -> vorn.types.categorical(type='int', n_classes=<num_classes>)\n"
    "* Regression -> vorn.types.numerical(range=(<expected_lower_limit>, "
    "<expected_upper_limit>))\n"
    "* RecurrentClassifier -> vorn.types.sequence(n_classes=<num_classes>, "
    "max_length=<maximum_labels_in_sequence>)\n"
    "* Named Entity Recognition -> vorn.types.token_tags(tags=<list_of_tag_strings>, "
    "default_tag=<ordinary_entity_tag>)\n"
    "* Query Reformulation -> vorn.types.text()\n\n\n"
    "Refer to docs/automodel.md, section \"Tasks by target type\", on which target type serves "
    "which task.\n";

DataTypePtr neighbours() { return std::make_shared<NeighborsDataType>(); }
DataTypePtr nodeId() { return std::make_shared<NodeIDDataType>(); }
DataTypePtr numerical() { return std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0)); }

// Returns the message so that a test can compare all of it or just its start. Only
// std::invalid_argument is caught: another exception type escapes and fails the test, and a call
// that throws nothing records a failure of its own.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

TEST(PAXTest, MissingTargetIsRefusedBeforeAnyOption) {
  // The option has the wrong type in both calls. With an unknown target the error names the
  // target, so that check comes first; with a valid target the same option is what gets refused.
  ArgumentMap wrong_types;
  wrong_types.set("contextual_columns", uint32_t{1});
  expectError<std::invalid_argument>(
      [&] { makeFront(testing::classifierTypes(), "y", wrong_types); },
      "Target column 'y' not found in data types.");
  expectError<std::invalid_argument>(
      [&] { makeFront(testing::classifierTypes(), "label", wrong_types); },
      "Expected parameter 'contextual_columns' to have type boolean.");
}

TEST(PAXTest, GraphColumnsMustComeInPairs) {
  struct Case {
    int neighbours, node_ids;
  };
  // Neighbour columns come first in each pair, node id columns second. {2, 2} is refused although
  // the counts match, because a graph problem takes exactly one of each.
  for (const auto& [n, m] : std::vector<Case>{{1, 0}, {0, 1}, {2, 1}, {2, 2}}) {
    ColumnDataTypes types = testing::classifierTypes();
    for (int i = 0; i < n; i++) {
      // The index keeps the column names apart. A repeated key would overwrite the earlier column
      // and lower the count that the error reports.
      types["neighbours" + std::to_string(i)] = neighbours();
    }
    for (int i = 0; i < m; i++) {
      types["node" + std::to_string(i)] = nodeId();
    }
    expectError<std::invalid_argument>(
        [&] { makeFront(types, "label", {}); },
        "Expected either 1 of both neighbor and node id data types (for a graph learning problem) "
        "or 0 of both (for a non-graph learning problem). Instead, found " +
            std::to_string(n) + " neighbor data types and " + std::to_string(m) +
            " node id data types.\nRefer to docs/automodel.md, section \"Tasks by target type\", "
            "on graph node "
            "classification.");
  }
}

TEST(PAXTest, UnsupportedTargetsListWhatIsSupported) {
  // A numerical target is valid for regression without graph columns, so this message has to name
  // graph classification as the reason. The date target below is refused without graph columns,
  // and its message leaves that part out.
  ColumnDataTypes graph = {{"y", numerical()}, {"n", neighbours()}, {"id", nodeId()}};
  EXPECT_EQ(errorOf([&] { makeFront(graph, "y", {}); }),
            "Target data type numerical is not valid for a Paxmodel model with graph "
            "classification" +
                kSupportedList);

  ColumnDataTypes dates = {{"x", testing::words()}, {"y", std::make_shared<DateDataType>()}};
  EXPECT_EQ(errorOf([&] { makeFront(dates, "y", {}); }),
            "Target data type date is not valid" + kSupportedList);
}

TEST(PAXTest, TextAndTokenTagTargetsChooseTheirBackendWithOrWithoutGraphColumns) {
  ArgumentMap small;
  small.set("dataset_size", std::string("small"));
  // The front is a temporary that dies at the end of the statement, so the cast pointer is tested
  // inside it and not kept for later.
  EXPECT_NE(dynamic_cast<const PAXQueryReformulation*>(
                &makeFront(testing::reformulationTypes(), "correct", small)->backend()),
            nullptr);
  EXPECT_NE(dynamic_cast<const PAXNer*>(&makeFront(testing::nerTypes(), "tags", {})->backend()),
            nullptr);

  // With graph columns the same backends are chosen, and refuse the extra
  // columns themselves.
  ColumnDataTypes reformulation = testing::reformulationTypes();
  ColumnDataTypes ner = testing::nerTypes();
  // Going through pointers lets the loop change the two maps themselves; a braced list of the maps
  // would hold copies, and the graph columns would be lost.
  for (ColumnDataTypes* types : {&reformulation, &ner}) {
    (*types)["n"] = neighbours();
    (*types)["id"] = nodeId();
  }
  expectError<std::invalid_argument>(
      [&] { makeFront(reformulation, "correct", small); },
      "Only either target or source/target columns must be supplied to QueryReformulation.");
  expectError<std::invalid_argument>([&] { makeFront(ner, "tags", {}); },
                                     "Token classification models must have a single text input.");
}

TEST(PAXTest, ColumnPipelineTargetsChooseTheirBackend) {
  EXPECT_NE(dynamic_cast<const PAXRegression*>(&testing::smallRegression()->backend()), nullptr);
  EXPECT_NE(dynamic_cast<const PAXGraphClassifier*>(&testing::smallGraph()->backend()), nullptr);
  EXPECT_NE(
      dynamic_cast<const PAXRecurrentClassifier*>(
          &makeFront(testing::recurrentTypes(), "letters", testing::smallOptions())->backend()),
      nullptr);

  // An explicit granularity is the number of bins.
  auto seven = std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0), "m", 7);
  // The bins become the output layer, so the last of the model's dimensions has to be 7.
  EXPECT_EQ(
      makeFront({{"text", testing::words()}, {"value", seven}}, "value", testing::smallOptions())
          ->modelDims()
          .back(),
      7);

  // Sequences without graph columns only.
  ColumnDataTypes graph_sequence = testing::recurrentTypes();
  graph_sequence["n"] = neighbours();
  graph_sequence["id"] = nodeId();
  EXPECT_EQ(errorOf([&] { makeFront(graph_sequence, "letters", {}); }),
            "Target data type sequence is not valid for a Paxmodel model with graph "
            "classification" +
                kSupportedList);
}

TEST(PAXTest, ExtremeTargetsBuildTheMachBackend) {
  ArgumentMap options = testing::smallOptions();
  options.set("extreme_classification", true);
  ColumnDataTypes ids = {
      {"text", testing::words()},
      {"id", std::make_shared<CategoricalDataType>(100, "int", std::nullopt, nullptr)}};
  EXPECT_NE(dynamic_cast<const PAXMach*>(&makeFront(ids, "id", options)->backend()), nullptr);

  // The backend, not the front, asks for the class count.
  ids["id"] = std::make_shared<CategoricalDataType>(std::nullopt, "int", std::nullopt, nullptr);
  // rfind with position 0 can match only at the very start, so this tests a prefix and leaves open
  // how the message goes on. The v1 test below expects a longer text for the same mistake.
  EXPECT_EQ(
      errorOf([&] { makeFront(ids, "id", options); })
          .rfind("For classification tasks the target categorical type must have the n_classes "
                 "attribute specified.",
                 0),
      0);

  // The front reads "quorra" only when "extreme_classification" is false.
  options.set("quorra", uint32_t{5});
  // The number stored under "quorra" is the probe: its type error can appear only if the option
  // was read. The target changes to the plain classification one as well.
  options.set("extreme_classification", false);
  expectError<std::invalid_argument>(
      [&] { makeFront(testing::classifierTypes(), "label", options); },
      "Expected parameter 'quorra' to have type boolean.");
}

TEST(PAXTest, TheV1OptionBuildsTheOlderMachBackend) {
  ArgumentMap options = testing::smallOptions();
  options.set("extreme_classification", true);
  options.set("v1", true);
  // Makes the id column anew for each case: without a class count, with 100 integer ids, and with
  // 100 named classes.
  auto target = [](std::optional<size_t> n_classes, const std::string& type) {
    return std::make_shared<CategoricalDataType>(n_classes, type, std::nullopt, nullptr);
  };
  ColumnDataTypes ids = {{"text", testing::words()}, {"id", target(std::nullopt, "int")}};
  expectError<std::invalid_argument>(
      [&] { makeFront(ids, "id", options); },
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).");

  ids["id"] = target(100, "int");
  auto front = makeFront(ids, "id", options);
  const auto* older = dynamic_cast<const PAXMachClassifier*>(&front->backend());
  ASSERT_NE(older, nullptr);
  // Both numbers have to come through from the front's arguments: 100 entities from the target
  // type, and an input width of 1000 from the small options.
  EXPECT_EQ(older->machIndex()->numEntities(), 100U);
  EXPECT_EQ(older->model()->inputDims().at(0), 1000U);
  EXPECT_TRUE(front->isV1());

  // Class names are refused by the backend, after its model is built.
  ids["id"] = target(100, "str");
  expectError<std::invalid_argument>(
      [&] { makeFront(ids, "id", options); },
      "Option 'integer_target=True' must be specified when using extreme classification "
      "options.");
  // A number does not pass for a boolean, so 1 is refused and not read as true.
  options.set("v1", uint32_t{1});
  expectError<std::invalid_argument>([&] { makeFront(ids, "id", options); },
                                     "Expected parameter 'v1' to have type boolean.");
}

TEST(PAXTest, MigratingReplacesOnlyTheOlderMachBackend) {
  auto older = testing::trainedOlderMach();
  const vorn::ModelPtr model = older->model();
  const MapInputBatch rows = {{{"text", "word3 filler"}}, {{"text", "word7 filler"}}};
  // These predictions have to be taken before the upgrade, because the upgrade replaces the
  // backend that makes them.
  const auto before =
      dynamic_cast<PAXMachClassifier&>(older->backend()).predictImpl(rows, false, 1);
  older->upgradeLegacyMach();
  EXPECT_FALSE(older->isV1());
  auto* newer = dynamic_cast<PAXMach*>(&older->backend());
  ASSERT_NE(newer, nullptr);
  // The new backend must take over the same model object, not a copy, so the trained weights carry
  // on as they are.
  EXPECT_EQ(newer->model(), model);
  EXPECT_EQ(newer->predictImpl(rows, false, false, 1).at(0).at(0).first, before.at(0).at(0).first);

  for (const auto& make : {testing::trainedClassifier, testing::trainedMach}) {
    auto front = make();
    const PAXBackend* backend = &front->backend();
    front->upgradeLegacyMach();
    // An equal address shows that the backend was left in place. Comparing types alone would also
    // accept a rebuilt one.
    EXPECT_EQ(&front->backend(), backend);
    EXPECT_FALSE(front->isV1());
  }
}

TEST(PAXTest, CategoricalTargetBuildsAClassifierOfTheGivenInputWidth) {
  auto front = makeFront(testing::classifierTypes(), "label", testing::smallOptions());
  EXPECT_NE(dynamic_cast<const PAXClassifier*>(&front->backend()), nullptr);
  // 1000 is the input width and 3 the number of classes.
  EXPECT_EQ(front->modelDims(), (std::vector<uint32_t>{1000, 16, 3}));

  ArgumentMap both = testing::smallOptions();
  both.set("input_dim", uint32_t{200000});
  // When both widths are given, "fhr" wins over "input_dim": the first dimension comes out as
  // 50000, not 200000.
  both.set("fhr", uint32_t{50000});
  EXPECT_EQ(makeFront(testing::classifierTypes(), "label", both)->modelDims().at(0), 50000);
}

TEST(PAXTest, PretrainedModelsServeOnlyClassificationAndNer) {
  const PretrainedModel ner_base = testing::smallNer();
  ColumnDataTypes numeric = {{"x", testing::words()}, {"y", numerical()}};
  expectError<std::invalid_argument>(
      [&] { makeFront(numeric, "y", {}, ner_base); },
      "Pretrained models are only supported for classification or NER tasks.");

  const PretrainedModel classifier_base = testing::trainedClassifier();
  expectError<std::invalid_argument>(
      [&] { makeFront(testing::nerTypes(), "tags", {}, classifier_base); },
      "Only PAX NER models can be used as the base pretrained model for NER tasks.");

  ColumnDataTypes no_classes = {
      {"text", testing::words()},
      {"label", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)}};
  // The class count is checked before the kind of base is: the base here is an NER model, yet the
  // error is about n_classes.
  expectError<std::invalid_argument>(
      [&] { makeFront(no_classes, "label", {}, ner_base); },
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).");

  // No option is read on the pretrained path.
  ArgumentMap wrong_types;
  // A string where a width belongs is the probe. Building the tagger without an error shows that
  // the value was not looked at.
  wrong_types.set("input_dim", std::string("wide"));
  auto tagger = makeFront(testing::nerTypes(), "tags", wrong_types, ner_base);
  EXPECT_NE(dynamic_cast<const PAXNer*>(&tagger->backend()), nullptr);
}

// The Python surface hands its argument over unconverted: the front's own
// checks come first, and only the kind the target needs is asked for.
TEST(PAXTest, APretrainedModelIsConvertedAfterTheFrontsOwnChecks) {
  // Each converter notes its call here, which lets the test tell a conversion that was tried from
  // one that was not asked for.
  std::vector<std::string> asked;
  const std::shared_ptr<PAX> ner_base = testing::smallNer();
  DeferredPretrainedModel deferred;
  // The return type is spelled out because the body only throws. It would otherwise be deduced as
  // void, and the lambda could not stand in for a function that returns a pointer.
  deferred.as_pretrained_base = [&]() -> std::shared_ptr<PretrainedBase> {
    asked.emplace_back("PretrainedBase");
    throw std::runtime_error("Unable to cast to PretrainedBase");
  };
  deferred.as_paxmodel = [&] {
    asked.emplace_back("Paxmodel");
    return ner_base;
  };
  const ColumnDataTypes no_classes = {
      {"text", testing::words()},
      {"label", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)}};
  const ColumnDataTypes numeric = {{"x", testing::words()}, {"y", numerical()}};
  struct Case {
    ColumnDataTypes types;
    std::string target;
    std::string message;
  };
  // Three errors that must come before any conversion: an unknown target, a categorical target
  // without a class count, and a target that takes no pretrained base. One shared list records the
  // calls, so a single check after the loop covers them all.
  for (const Case& test : std::vector<Case>{
           {numeric, "z", "Target column 'z' not found in data types."},
           {no_classes, "label",
            "For classification tasks the target categorical type must have the n_classes "
            "attribute specified. For example 'target': vorn.types.categorical(n_classes=10)."},
           {numeric, "y", "Pretrained models are only supported for classification or NER tasks."},
       }) {
    expectError<std::invalid_argument>([&] { makeFront(test.types, test.target, {}, deferred); },
                                       test.message);
  }
  EXPECT_TRUE(asked.empty());

  expectError<std::runtime_error>(
      [&] { makeFront(testing::classifierTypes(), "label", {}, deferred); },
      "Unable to cast to PretrainedBase");
  auto tagger = makeFront(testing::nerTypes(), "tags", {}, deferred);
  EXPECT_NE(dynamic_cast<const PAXNer*>(&tagger->backend()), nullptr);
  // One entry for each of the two builds. The classifier asked for a PretrainedBase and stopped at
  // its error; the tagger asked for a Paxmodel and did not try the other converter, which would
  // have thrown.
  EXPECT_EQ(asked, (std::vector<std::string>{"PretrainedBase", "Paxmodel"}));
}

// input -> embedding, over single words.
std::shared_ptr<PretrainedBase> embeddingBase() {
  // The widths go in pairs: 500 for the input and for the embedding that reads it, 12 for the
  // embedding's output and for the labels of the loss. Change both sides together.
  auto input = vorn::Input::make(500);
  auto hidden = vorn::Embedding::make(12, 500, "linear", true)->apply(input);
  auto model = vorn::Model::make(
      {input}, {hidden}, {vorn::CategoricalCrossEntropy::make(hidden, vorn::Input::make(12))}, {},
      vorn::AdamFactory::make(0.9, 0.999, 1e-7));
  return std::make_shared<PretrainedBase>(
      "text", std::vector<vorn::ModelPtr>{model}, std::vector<dataset::mach::MachIndexPtr>{},
      std::make_shared<dataset::NaiveSplitTokenizer>(' '), true);
}

TEST(PAXTest, ClassCountsBeyond32BitsAreRefusedNotWrapped) {
  // 2^32 + 3 once wrapped to a 3-class model.
  const size_t too_many = (size_t{1} << 32) + 3;
  auto target = [&](const std::string& type) {
    return std::make_shared<CategoricalDataType>(too_many, type, std::nullopt, nullptr);
  };
  ColumnDataTypes classification = testing::classifierTypes();
  classification["label"] = target("str");
  ColumnDataTypes graph = testing::graphTypes();
  graph["label"] = target("int");
  struct Case {
    std::string name;
    ColumnDataTypes data_types;
    PretrainedModel pretrained;
  };
  // Three routes to a classifier, each of which has to refuse the count with the same message.
  // 4294967299 keeps only 3 in its low 32 bits, so a narrowing on any one route would give a
  // plausible model and no error.
  const std::vector<Case> cases = {
      {"classification", classification, {}},
      {"graph", graph, {}},
      {"on a pretrained base", classification, embeddingBase()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError<std::invalid_argument>(
        [&] { makeFront(c.data_types, "label", testing::smallOptions(), c.pretrained); },
        "Invalid parameter: n_classes must be less than 2^32.");
  }
}

TEST(PAXTest, TemporalIndexingWithoutAFeaturizerDoesNothing) {
  for (const auto& make : {testing::trainedReformulation, testing::smallNer}) {
    auto front = make();
    // ASSERT and not EXPECT, because with a featurizer present the calls below would no longer
    // test the case where there is nothing to update.
    ASSERT_EQ(front->backend().featurizer(), nullptr);
    front->index({{"phrase", "a"}});
    front->indexBatch({{{"phrase", "a"}}});
    front->resetTemporalTrackers();
  }
  auto classifier = testing::trainedClassifier();
  classifier->index({{"text", "word0"}});
  classifier->resetTemporalTrackers();
  EXPECT_FALSE(classifier->isV1());
}

TEST(PAXTest, OperationsReachTheBackend) {
  auto classifier = testing::trainedClassifier();
  // Ids follow the order the shuffled rows first show each name.
  std::vector<std::string> names;
  for (uint32_t id = 0; id < 3; id++) {
    names.push_back(classifier->className(id));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blue", "green", "red"}));
  // The front has to hand out the backend's own model object, so a change made through one is seen
  // through the other.
  EXPECT_EQ(classifier->model(), classifier->backend().model());
  // An operation that this backend lacks has to throw and may not pass silently.
  expectError<std::runtime_error>([&] { classifier->clearGraph(); },
                                  "Method 'clear_graph' is not supported for this type of model.");
  EXPECT_EQ(testing::smallNer()->listNerTags(), (std::vector<std::string>{"O", "PER"}));
}

TEST(PAXTest, NullBackendIsRefused) {
  // The braces make this an object definition. Written with parentheses, PAX
  // front(PAXBackendPtr()) would declare a function and nothing would be thrown.
  expectError<std::invalid_argument>([] { PAX front{PAXBackendPtr{}}; },
                                     "A Paxmodel needs a backend.");
}

TEST(CallLatencyTest, WholeMillisecondsDropTheRemainder) {
  using std::chrono::nanoseconds;
  // 1999900 ns is 1.9999 ms. Cutting gives 1 ms, or 0.001 s, where rounding would give 0.002. In
  // the same way 999999 ns falls to 0, while 3000000000 ns is a whole number of milliseconds and
  // loses nothing.
  const nanoseconds almost_two_ms(1999900);
  EXPECT_DOUBLE_EQ(latencySeconds(almost_two_ms, LatencyResolution::WholeMilliseconds), 0.001);
  EXPECT_DOUBLE_EQ(latencySeconds(almost_two_ms, LatencyResolution::Full), 0.0019999);
  EXPECT_DOUBLE_EQ(latencySeconds(nanoseconds(999999), LatencyResolution::WholeMilliseconds), 0.0);
  EXPECT_DOUBLE_EQ(latencySeconds(nanoseconds(3000000000), LatencyResolution::WholeMilliseconds),
                   3.0);
}

TEST(PAXTest, HashTableEstimatesFollowTheDefaultSampling) {
  struct Case {
    uint32_t output_dim;
    std::optional<float> sparsity;
    uint64_t bytes;
  };
  // Each size is 4 bytes times tables, buckets and slots per bucket. For 1000 outputs at sparsity
  // 1 there are 64 tables of 64 buckets; 1000 / 64 is 15 whole, times 4 gives 60 slots, so 4 * 64
  // * 64 * 60 = 983040 bytes. With 512 buckets the quotient is 1, hence 4 slots. The literal
  // 515899392 is 4 * 328 * 32768 * 12, twice the tables of the row before it.
  for (const auto& [dim, sparsity, bytes] :
       std::vector<Case>{{1000, std::nullopt, 4 * 51 * 512 * 4},
                         {1000, 1.0F, 4 * 64 * 64 * 60},
                         {100000, std::nullopt, uint64_t{4} * 164 * 32768 * 12},
                         {100000, 0.01F, 515899392},
                         // 64 tables of 64 buckets of 4 * 2^17 slots: 8 GiB, beyond 32 bits.
                         {uint32_t{1} << 23, 1.0F, uint64_t{1} << 33},
                         // Above 1 the formula goes on: round(64 * 1.5) tables of 2^6 buckets.
                         {1000, 1.5F, 4 * 96 * 64 * 60},
                         {1000, 1000.0F, uint64_t{4} * 64000 * 64 * 60},
                         {1000, 0.0F, 0}}) {
    // A printed sparsity of -1 means that none was given; no row uses that value itself.
    EXPECT_EQ(PAX::estimateHashTableSize(dim, sparsity), bytes)
        << dim << " " << sparsity.value_or(-1.0F);
  }
  // NaN compares false with every number, so a plain test for "less than 0" would let it through.
  // The check has to be one that NaN fails.
  for (float sparsity : {-0.5F, -0.001F, std::numeric_limits<float>::quiet_NaN()}) {
    expectError<std::invalid_argument>([&] { PAX::estimateHashTableSize(1000, sparsity); },
                                       "Invalid parameter: sparsity must be at least 0.");
  }
  // round(64 * sparsity) tables past 32 bits have no count.
  for (float sparsity : {1e8F, std::numeric_limits<float>::infinity()}) {
    // 64 * 1e8 is 6.4e9 tables, above the 32-bit limit of 4294967295. Here just the exception type
    // is checked, and the sparsity is printed to tell the two cases apart.
    EXPECT_THROW(PAX::estimateHashTableSize(1000, sparsity), std::invalid_argument) << sparsity;
  }
}

// The observation count of a histogram on the metrics page.
uint64_t countOf(const std::string& page, const std::string& histogram) {
  const std::string prefix = histogram + "_count";
  // A match counts only at the start of a line, which skips the name inside a comment line or a
  // longer metric name. From a line such as "x_count 2" the text after the last space, 2, is the
  // result.
  for (size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
    if (at == 0 || page[at - 1] == '\n') {
      // On a last line without a line break end is npos, and substr then stops at the end of the
      // page.
      const size_t end = page.find('\n', at);
      const std::string line = page.substr(at, end - at);
      return std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  // This failure does not end the test, so the histograms checked after it are still compared.
  ADD_FAILURE() << "no " << prefix << " on the page";
  return 0;
}

TEST(PAXTelemetryTest, TimedCallsShowInTheirHistograms) {
  // Both fronts are built before telemetry starts; the counts expected below cover just the calls
  // made after it.
  auto front = testing::trainedClassifier();
  auto reformulation = testing::trainedReformulation();
  const uint32_t port = kestrin::testing::freePort();
  telemetry::start(port);
  const MapInputBatch rows = {{{"text", "word0 filler"}}, {{"text", "word1"}}};
  const auto data = testing::lines(testing::colourLines(12));
  front->train(data, 0.01F, 1, {}, nullptr, {}, {}, testing::quietTraining(), nullptr, {}, {});
  front->trainBatch({{{"text", "word0"}, {"label", "red"}}}, 0.01F);
  front->evaluate(data, {"categorical_accuracy"}, false, false, {}, {});
  front->predict(rows[0], false, true, std::nullopt, {});
  front->predictBatch(rows, false, true, std::nullopt, {});
  reformulation->predictBatch({}, false, false, 1, {});
  front->explain(rows[0], std::nullopt);
  // A call that throws records nothing.
  EXPECT_THROW(front->predict({{"other", "x"}}, false, true, std::nullopt, {}), std::exception);
  // Two rows with two labels, but the call still has to throw. It stands with the failed predict
  // above as a call that leaves the expected counts unchanged.
  EXPECT_THROW(front->scoreBatch(rows, {{Label(uint32_t{0})}, {Label(uint32_t{1})}}, 1),
               std::exception);

  // The page has to be fetched while telemetry is still running, so stop() comes after it.
  const std::string page = kestrin::testing::fetchMetrics(port);
  telemetry::stop();
  // train and trainBatch share one histogram, which makes 2. The batch predictions also make 2,
  // one from each front, and the empty batch counts like a full one. The single prediction stays
  // at 1 although predict was called twice, because the second call threw.
  EXPECT_EQ(countOf(page, "kestrin_pax_training_duration_seconds"), 2);
  EXPECT_EQ(countOf(page, "kestrin_pax_evaluation_duration_seconds"), 1);
  EXPECT_EQ(countOf(page, "kestrin_pax_prediction_duration_seconds"), 1);
  EXPECT_EQ(countOf(page, "kestrin_pax_batch_prediction_duration_seconds"), 2);
  EXPECT_EQ(countOf(page, "kestrin_pax_explanation_duration_seconds"), 1);
}

}  // namespace
}  // namespace kestrin::automl::pax
