/*
 * Drives a graph classification backend through construction, indexing, training, prediction and
 * saving, on small generated graphs. The helpers build the column types, the rows and the queries
 * from one rule: x is the node number modulo 10, and the class follows from x. The backend keeps
 * the graph in its featurizer's state, so nodes must be indexed, by hand or by training, before
 * their features can be read. The last test trains one backend and then compares its answers with
 * copies loaded from an archive tree and from the legacy byte form.
 */
#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"

#include "automl/pax/graph/PAXGraphClassifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "archive/Map.h"
#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/LegacyClassifierBody.h"
#include "automl/types/DataTypes.h"
#include "common/ArchiveBytes.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/state/GraphInfo.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/RandomSampler.h"
#include "utils/Exceptions.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

// Leaving n_classes empty builds a label type without a class count, which the backend must
// refuse.
std::shared_ptr<CategoricalDataType> target(std::optional<size_t> n_classes,
                                            const std::string& type = "int") {
  return std::make_shared<CategoricalDataType>(n_classes, type, std::nullopt, nullptr);
}

// The column names are the ones that chain() writes in its header. The range 0 to 10 for x covers
// the values 0 to 9 that node % 10 can give.
ColumnDataTypes graphTable(const std::shared_ptr<CategoricalDataType>& label) {
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"x", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10})},
          {"label", label}};
}

// The label type is passed twice, inside the table and as the target, and both come from the same
// object so that they cannot disagree. A successful construction prints a line on standard output,
// which matters to tests that capture it.
std::unique_ptr<PAXGraphClassifier> graphBackend(
    const std::shared_ptr<CategoricalDataType>& label) {
  return std::make_unique<PAXGraphClassifier>(graphTable(label), *label, "label", TabularOptions{});
}

// Nodes first .. first + count - 1 in a chain, each with two neighbours in
// it, x = node % 10, in class 1 when x >= 5.
DataSourcePtr chain(uint32_t first, uint32_t count) {
  std::vector<std::string> lines{"node,nbrs,x,label"};
  const uint32_t last = first + count - 1;
  for (uint32_t node = first; node <= last; node++) {
    const uint32_t x = node % 10;
    // An end node has just one adjacent node, so its second neighbour is the node two steps away.
    // In chain(1, 5), node 1 gets "2 3" and node 5 gets "3 4". This needs a count of at least 3,
    // or the neighbours fall outside the chain.
    const uint32_t next = node == last ? node - 2 : node + 1;
    const uint32_t previous = node == first ? node + 2 : node - 1;
    // Node 3 of chain(1, 5) becomes "3,4 2,3,0": the next neighbour comes before the previous one,
    // and class 0 follows from x being below 5.
    lines.push_back(std::to_string(node) + "," + std::to_string(next) + " " +
                    std::to_string(previous) + "," + std::to_string(x) + "," +
                    (x >= 5 ? "1" : "0"));
  }
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

// Rows to predict have no label. The nodes give x = 2, 6, 3 and 8, two on each side of the class
// boundary at 5, and they and their neighbours lie within the training chain 1 to 40.
MapInputBatch queries() {
  MapInputBatch rows;
  for (uint32_t node : {2, 6, 13, 18}) {
    rows.push_back({{"node", std::to_string(node)},
                    {"nbrs", std::to_string(node + 1) + " " + std::to_string(node - 1)},
                    {"x", std::to_string(node % 10)}});
  }
  return rows;
}

TEST(PAXGraphClassifierTest, TargetMustBeIntegerWithClassCount) {
  ::testing::internal::CaptureStdout();
  // Each refused construction runs while output is captured, so the empty string checked
  // afterwards shows that the initialization line is not printed for a backend that fails to
  // build.
  expectError<exceptions::NotImplemented>(
      [] { graphBackend(target(2, "str")); },
      "Function not yet implemented: Graph Classification requires integer typed target.");
  expectError<std::invalid_argument>(
      [] { graphBackend(target(std::nullopt)); },
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  // The label type is built inside the lambda, so the error is caught whether the type itself or
  // the backend raises it.
  expectError<std::invalid_argument>([] { graphBackend(target(2, "float")); },
                                     "Invalid categorical type. Must be either 'int' or 'str'.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  // The spelling "Integer" is accepted as an integer target too, and the count of 10 classes must
  // reappear below as the output layer's dimension.
  auto backend = graphBackend(target(10, "Integer"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for Graph Classification\n");

  const vorn::ModelPtr model = backend->model();
  ASSERT_EQ(model->inputs().size(), 2U);
  EXPECT_EQ(model->inputs()[0]->dim(), 100000U);
  EXPECT_EQ(model->inputs()[1]->dim(), 4294967295U);
  // The layers are found by walking back from the output. The cast gives null for another kind of
  // op, so the assertion has to stop the test before the pointer is used.
  auto output = std::dynamic_pointer_cast<vorn::FullyConnected>(model->outputs().at(0)->op());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->dim(), 10U);
  EXPECT_EQ(output->sparsity(), 1.0F);
  EXPECT_EQ(output->kernel()->activation(), vorn::ActivationFunction::Softmax);
  auto hidden =
      std::dynamic_pointer_cast<vorn::FullyConnected>(model->outputs().at(0)->inputs().at(0)->op());
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->dim(), 256U);
  EXPECT_EQ(hidden->sparsity(), 0.5F);
  EXPECT_EQ(hidden->kernel()->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_NE(dynamic_cast<const vorn::RandomSampler*>(hidden->kernel()->neuronIndex().get()),
            nullptr);

  // Even the backend's own model is refused, so the refusal does not depend on whether the new
  // model would fit.
  expectError<std::runtime_error>([&] { backend->setModel(model); },
                                  notSupported("modifying underlying model").what());
  expectError<std::runtime_error>([&] { backend->explain({}, std::nullopt); },
                                  notSupported("explain").what());
  // The graph featurizer has its own accessor, graphFeaturizer(), and the general one returns
  // null, so callers of the base accessor must allow for that.
  EXPECT_EQ(backend->featurizer(), nullptr);
}

TEST(PAXGraphClassifierTest, IndexingAndClearingTheGraph) {
  auto backend = graphBackend(target(2));
  // This reference is held across the clearing and indexing calls below, so the test relies on the
  // graph object being changed in place and not replaced by a new one.
  const GraphInfo& graph = *backend->graphFeaturizer()->state()->graph();
  // Clearing before anything was indexed must not raise; the lookup of an unknown node is what
  // throws.
  backend->clearGraph();
  EXPECT_THROW(graph.featureVector(3), std::exception);

  backend->indexNodes(chain(1, 5));
  EXPECT_EQ(graph.featureVector(3), std::vector<float>{3});
  EXPECT_EQ(graph.neighbors(3), (std::vector<uint64_t>{4, 2}));
  // Indexing fills the graph without training the model, so the step count stays at zero.
  EXPECT_EQ(backend->model()->trainSteps(), 0U);

  backend->clearGraph();
  EXPECT_THROW(graph.featureVector(3), std::exception);

  // A State without a graph, as a file may hold.
  auto tree = std::static_pointer_cast<ar::Map>(backend->toArchive(false));
  auto featurizer = ar::Map::make();
  // The tree is copied entry by entry with one value swapped: first "state" inside the featurizer,
  // then the featurizer inside the whole tree. All other entries stay as the backend saved them.
  for (const auto& [key, value] : tree->get("featurizer")->map()) {
    featurizer->set(key, key == "state" ? data::State().toArchive() : value);
  }
  auto edited = ar::Map::make();
  for (const auto& [key, value] : tree->map()) {
    edited->set(key, key == "featurizer" ? featurizer : value);
  }
  expectError<std::invalid_argument>(
      [&] {
        // The loaded backend is a temporary that lives until the end of the full expression, long
        // enough for clearGraph to run on it.
        PAXGraphClassifier::fromArchive(*kestrin::testing::throughBytes(edited))->clearGraph();
      },
      "Transformation state does not contain Graph object.");
}

// A two-class backend trained with a metric, so that it tunes a threshold.
struct Trained {
  // Members are initialized before the constructor body runs, so the line printed on construction
  // is not part of the output captured below.
  std::unique_ptr<PAXGraphClassifier> backend = graphBackend(target(2));
  vorn::History history;

  Trained() {
    // Validation during training reports on standard output.
    ::testing::internal::CaptureStdout();
    // Validation nodes 41 to 50 start right after the last training node, 40, so the two sets
    // share none.
    history = std::get<vorn::History>(backend->train(
        chain(1, 40), 0.001, 3, {"categorical_accuracy"}, chain(41, 10), {"categorical_accuracy"},
        {}, testing::quietTrainOptions(8), nullptr, {}, {}));
    ::testing::internal::GetCapturedStdout();
  }

  // Takes the backend as a parameter instead of using the trained one, so that the same queries
  // can be put to loaded copies and the answers compared.
  ClassIds classes(PAXBackend& other) const {
    return std::get<ClassIds>(other.predictBatch(queries(), false, true, std::nullopt, {}));
  }
  std::vector<float> activations(PAXBackend& other) const {
    return std::get<Activations>(other.predictBatch(queries(), false, false, std::nullopt, {}))
        .values;
  }
};

void expectNearlyEqual(const std::vector<float>& actual, const std::vector<float>& expected) {
  // The assertion leaves this helper on a size mismatch, which keeps the loop from reading past
  // the end of the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;
  }
}

TEST(PAXGraphClassifierTest, TrainsEvaluatesPredictsAndSavesItsGraph) {
  Trained trained;
  EXPECT_TRUE(trained.history.count("train_categorical_accuracy"));
  EXPECT_TRUE(trained.history.count("val_categorical_accuracy"));
  // The training loader indexed every node first.
  EXPECT_EQ(trained.backend->graphFeaturizer()->state()->graph()->featureVector(40),
            std::vector<float>{0});
  // Tuning must have set a threshold, as it is dereferenced below and compared with the one in
  // each saved form.
  const std::optional<float> threshold = trained.backend->classifier()->binaryPredictionThreshold();
  ASSERT_TRUE(threshold.has_value());

  const auto evaluated = std::get<vorn::History>(
      trained.backend->evaluate(chain(51, 10), {"categorical_accuracy"}, false, false, {}, {}));
  EXPECT_TRUE(evaluated.count("val_categorical_accuracy"));

  const ClassIds batch = trained.classes(*trained.backend);
  ASSERT_EQ(batch.ids.size(), 4U);
  // Node 13, the third query, is predicted alone and must get the class it got in the batch, with
  // the flag set that marks a single result.
  const ClassIds single =
      std::get<ClassIds>(trained.backend->predict(queries()[2], false, true, std::nullopt, {}));
  EXPECT_TRUE(single.single);
  EXPECT_EQ(single.ids, std::vector<uint32_t>{batch.ids[2]});

  const ar::ArchivePtr tree = kestrin::testing::throughBytes(trained.backend->toArchive(false));
  EXPECT_EQ(tree->getAs<std::string>("type"), "pax_graph");
  EXPECT_EQ(tree->getAs<float>("binary_prediction_threshold"), *threshold);
  ::testing::internal::CaptureStdout();
  // Loading prints nothing, unlike building a backend from column types.
  std::unique_ptr<PAXGraphClassifier> loaded = PAXGraphClassifier::fromArchive(*tree);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // No indexing: the graph came with the tree. A loaded layer keeps its
  // weights in neuron order, where training may have left the original in
  // input order, which rounds its sums differently.
  expectNearlyEqual(trained.activations(*loaded), trained.activations(*trained.backend));
  EXPECT_EQ(trained.classes(*loaded).ids, batch.ids);
  EXPECT_EQ(loaded->classifier()->binaryPredictionThreshold(), threshold);

  // Writes the trained parts in the legacy layout under a chosen class version: the classifier
  // body first, then the graph featurizer. The version is a parameter because 1 must load and 2
  // must be refused.
  const auto legacy = [&](uint32_t class_version) {
    return testing::legacyBackendBytes(
        "kestrin::automl::pax::PAXGraphClassifier", class_version,
        [&](ar::BinaryOutputArchive& archive) {
          const utils::Classifier& utility = *trained.backend->classifier();
          archive(std::make_shared<utils::LegacyClassifierBody>(utils::LegacyClassifierBody{
                      utility.model(), nullptr, utility.freezeHashTables(), threshold}),
                  trained.backend->graphFeaturizer());
        });
  };
  const std::string bytes = legacy(1);
  PAXBackendPtr from_legacy = testing::backendFromLegacyBytes(bytes);
  // The loader returns a base pointer, so the cast checks that the class name in the bytes led to
  // the right derived type.
  ASSERT_NE(dynamic_cast<PAXGraphClassifier*>(from_legacy.get()), nullptr);
  expectNearlyEqual(trained.activations(*from_legacy), trained.activations(*trained.backend));
  EXPECT_EQ(trained.classes(*from_legacy).ids, batch.ids);
  EXPECT_THROW(testing::backendFromLegacyBytes(legacy(2)), std::invalid_argument);
  // Cuts at nothing, 60 bytes, half and one byte short must each raise, so even the loss of the
  // last byte is noticed.
  for (size_t size : {size_t{0}, size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(testing::backendFromLegacyBytes(bytes.substr(0, size)), std::exception) << size;
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
