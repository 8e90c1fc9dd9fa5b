#include "automl/pax/ModelInputFit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/pax/classification/ClassificationFixtures.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::TreeStep;
using kestrin::testing::withNodeAt;

// Backends are made once: the graph model alone holds 100000 x 256 weights.
struct SavedBackends {
  ar::ArchivePtr text;
  ar::ArchivePtr tabular;
  ar::ArchivePtr graph;

  SavedBackends() {
    ::testing::internal::CaptureStdout();
    const auto target = testing::targetType(3, "int");
    text = testing::textClassifier(target)->toArchive(false);
    const ColumnDataTypes table = {
        {"x", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10})},
        {"label", target}};
    tabular = PAXClassifier(table, UserTemporalRelationships{}, "label", *target,
                            testing::smallInput(), std::nullopt, testing::smallModelOptions())
                  .toArchive(false);
    const ColumnDataTypes graph_table = {{"node", std::make_shared<NodeIDDataType>()},
                                         {"nbrs", std::make_shared<NeighborsDataType>()},
                                         {"x", table.at("x")},
                                         {"label", target}};
    graph = PAXGraphClassifier(graph_table, *target, "label", TabularOptions{}).toArchive(false);
    ::testing::internal::GetCapturedStdout();
  }
};

const SavedBackends& saved() {
  static const SavedBackends backends;
  return backends;
}

size_t lastStep(const ar::ArchivePtr& tree, const std::string& chain) {
  return tree->get("featurizer")->get(chain)->get("transformations")->list().size() - 1;
}

void loadClassifier(const ar::ArchivePtr& tree) {
  PAXClassifier::fromArchive(*kestrin::testing::throughBytes(tree));
}

void loadGraph(const ar::ArchivePtr& tree) {
  PAXGraphClassifier::fromArchive(*kestrin::testing::throughBytes(tree));
}

// Files that used to load and fail only at their first prediction.
TEST(ModelInputFitTest, LoadsRefuseFeaturizersThatDoNotFitTheModel) {
  struct Case {
    std::string edit;
    ar::ArchivePtr saved;
    std::vector<TreeStep> path;
    ar::ArchivePtr value;
    std::function<void(const ar::ArchivePtr&)> load;
    std::string message;
  };
  const SavedBackends& b = saved();
  const std::vector<Case> cases = {
      {"text tokenizer width",
       b.text,
       {"featurizer", "const_input_transform", "dim"},
       ar::u64(1001),
       loadClassifier,
       "The featurizer gives input 0 of the model dimension 1001, but the model takes dimension "
       "1000."},
      {"values column read",
       b.text,
       {"featurizer", "vorn_input_columns", size_t{0}, "values"},
       ar::str("__featu2ized_input_values__"),
       loadClassifier,
       "The featurizer reads input 0 of the model from '__featurized_input_indices__' with values "
       "'__featu2ized_input_values__', but its chain writes '__featurized_input_indices__' with "
       "values '__featurized_input_values__'."},
      {"indices column written",
       b.text,
       {"featurizer", "input_transform", "output_indices"},
       ar::str("tokens"),
       loadClassifier,
       "The featurizer reads input 0 of the model from '__featurized_input_indices__' with values "
       "'__featurized_input_values__', but its chain writes 'tokens' with values "
       "'__featurized_input_values__'."},
      {"indices column read",
       b.text,
       {"featurizer", "vorn_input_columns", size_t{0}, "indices"},
       ar::str("tokens"),
       loadClassifier,
       "The featurizer reads input 0 of the model from 'tokens' with values "
       "'__featurized_input_values__', but its chain writes '__featurized_input_indices__' with "
       "values '__featurized_input_values__'."},
      {"feature hash width",
       b.tabular,
       {"featurizer", "const_input_transform", "transformations",
        lastStep(b.tabular, "const_input_transform"), "hash_range"},
       ar::u64(2000),
       loadClassifier,
       "The featurizer gives input 0 of the model dimension 2000, but the model takes dimension "
       "1000."},
      {"graph feature hash width",
       b.graph,
       {"featurizer", "input_transform", "transformations", lastStep(b.graph, "input_transform"),
        "hash_range"},
       ar::u64(100001),
       loadGraph,
       "The featurizer gives input 0 of the model dimension 100001, but the model takes dimension "
       "100000."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.edit);
    expectError<std::runtime_error>(
        [&] { test.load(withNodeAt(test.saved, test.path, test.value)); }, test.message);
  }
  for (const auto& [tree, load] :
       std::vector<std::pair<ar::ArchivePtr, std::function<void(const ar::ArchivePtr&)>>>{
           {b.text, loadClassifier}, {b.tabular, loadClassifier}, {b.graph, loadGraph}}) {
    EXPECT_NO_THROW(load(tree));
  }
}

TEST(ModelInputFitTest, EveryModelInputNeedsItsColumns) {
  const ar::ArchivePtr& text = saved().text;
  auto two = ar::List::make();
  for (int i = 0; i < 2; i++) {
    two->append(text->get("featurizer")->get("vorn_input_columns")->list().at(0));
  }
  expectError<std::runtime_error>(
      [&] {
        loadClassifier(withNodeAt(text, {"featurizer", "vorn_input_columns"}, two));
      },
      "The featurizer gives the model 2 inputs, but it takes 1.");

  // With nothing but known steps before it, a column no step writes is
  // refused; a step of another kind might write it.
  const auto tokenizer = text->get("featurizer")->get("input_transform");
  auto only_tokenizer = ar::Map::make();
  only_tokenizer->set("type", ar::str("pipeline"));
  auto steps = ar::List::make();
  steps->append(tokenizer);
  only_tokenizer->set("transformations", steps);
  const auto chain = data::Transformation::fromArchive(*only_tokenizer);
  const auto model = PAXClassifier::fromArchive(*kestrin::testing::throughBytes(text))->model();
  expectError<std::runtime_error>(
      [&] { checkInputsFitModel(chain, {data::OutputColumns("tokens")}, *model); },
      "The featurizer's chain writes no column 'tokens' for input 0 of the model.");
}

}  // namespace
}  // namespace kestrin::automl::pax
