// Test-only module: writes small trained generative models of each backend,
// the same ones the C++ tests build, for the Python surface to load.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "generative/ContextualModel.h"
#include "generative/DyadicModel.h"
#include "generative/GenerativeFixtures.h"
#include "generative/GenerativeModel.h"
#include "generative/PretrainedBase.h"

namespace py = pybind11;

namespace {

using namespace kestrin;

// Trains the backend before wrapping it. The wrapper is given the same shared backend, so the
// saved model contains what training changed.
vorn::GenerativeModelPtr contextualModel() {
  auto backend = std::make_shared<vorn::ContextualModel>(testing::nextTokenModel(3),
                                                         testing::smallFeaturizer());
  backend->train(testing::lines(testing::countingRows("target", 12, 6)), 0.01F, 1, 4, {}, nullptr,
                 {}, std::nullopt, {}, nullptr);
  return std::make_shared<vorn::GenerativeModel>(backend, std::unordered_set<uint32_t>{},
                                                 std::unordered_set<uint32_t>{}, 0.5F);
}

// Follows the steps of contextualModel, but its training rows are in a column named "tokens"
// instead of "target". The model, the interval and the window columns are all built with 2, so
// change the three together.
vorn::GenerativeModelPtr dyadicModel() {
  auto backend = std::make_shared<vorn::DyadicModel>(testing::nextTokenModel(2),
                                                     testing::dyadicInterval(2, std::nullopt),
                                                     testing::windowColumns(2));
  backend->train(testing::lines(testing::countingRows("tokens", 12, 6)), 0.01F, 1, 4, {}, nullptr,
                 {}, std::nullopt, {}, nullptr);
  return std::make_shared<vorn::GenerativeModel>(backend, std::unordered_set<uint32_t>{},
                                                 std::unordered_set<uint32_t>{}, 0.5F);
}

// Two models over one unigram input, lowercasing.
automl::PretrainedBasePtr pretrainedBase() {
  std::vector<vorn::ModelPtr> models = {testing::nextTokenModel(1), testing::nextTokenModel(1)};
  std::vector<dataset::mach::MachIndexPtr> indexes;
  // Adds one index per model. The loop has to come before the return, which moves both lists away.
  for (size_t i = 0; i < models.size(); i++) {
    indexes.push_back(
        std::make_shared<dataset::mach::MachIndex>(testing::kVocabSize, 2, testing::kVocabSize));
  }
  return std::make_shared<automl::PretrainedBase>("text", std::move(models), std::move(indexes),
                                                  dataset::NaiveSplitTokenizer::make(), true);
}

}  // namespace

// Only strings and a number cross into Python, so this module registers no classes and need not
// import the main one. The models travel as files at the given path.
PYBIND11_MODULE(_kestrin_generative, module) {
  module.attr("vocab_size") = testing::kVocabSize;
  // Any name other than "dyadic" selects the contextual model, so a misspelt backend raises no
  // error.
  module.def("save_model", [](const std::string& backend, const std::string& path) {
    (backend == "dyadic" ? dyadicModel() : contextualModel())->save(path);
  });
  module.def("save_pretrained_base", [](const std::string& path) { pretrainedBase()->save(path); });
}
