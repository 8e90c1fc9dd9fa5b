/*
 * Assembles the loaders that read a CSV source in chunks and turn it into training batches. The
 * two loaders, plain and cold start, differ only in the augmentation they choose, a step that
 * rewrites raw text; makeDataLoader then places that step ahead of the input and label chains.
 * Where SPLADE is used for cold start, its steps run first and fill an extra column, which the
 * cold start step reads as one more strong column. A null augmentation stands for no step at all.
 */
#include <memory>
#include <stdexcept>

#include "automl/featurizers/ColdStartAugmentation.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/Featurizer.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "data/transformations/text/StringConcat.h"

namespace kestrin::automl {
namespace {

// Rows asked of the iterator per chunk, which is independent of the batch size given to the
// loader.
constexpr size_t kRowsPerLoad = 1000000;
constexpr const char* kSpladeSeparator = " ";
// Unlike the SPLADE joins: the columns run together.
constexpr const char* kFastApproximationSeparator = "";

// Takes the first list by value, so the caller's list stays as it was. Order and duplicates are
// kept: {a, b} and {b} give {a, b, b}.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

// The label chain comes in as an argument instead of being read from the member, which lets
// MachFeaturizer's evaluation loader put another one in its place.
data::LoaderPtr Featurizer::makeDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                           size_t batch_size, bool shuffle, bool verbose,
                                           dataset::DatasetShuffleConfig shuffle_config,
                                           const data::TransformationPtr& augmentation,
                                           const data::TransformationPtr& label_transform) {
  auto iterator = std::make_shared<data::CsvIterator>(source, _delimiter, kRowsPerLoad);
  std::vector<data::TransformationPtr> steps;
  // The augmentation has to come first, because the input chain reads the text column that it
  // writes.
  if (augmentation) {
    steps.push_back(augmentation);
  }
  steps.push_back(_input_transform);
  steps.push_back(label_transform);
  return std::make_shared<data::Loader>(
      std::move(iterator), std::make_shared<data::Pipeline>(std::move(steps)), _state,
      _vorn_input_columns, _vorn_label_columns, batch_size, shuffle, verbose,
      shuffle_config.min_vecs_in_buffer, shuffle_config.seed);
}

data::LoaderPtr Featurizer::getDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                          size_t batch_size, bool shuffle, bool verbose,
                                          const std::optional<data::SpladeConfig>& splade_config,
                                          dataset::DatasetShuffleConfig shuffle_config) {
  return makeDataLoader(source, batch_size, shuffle, verbose, shuffle_config,
                        spladeAugmentation(splade_config));
}

// Gives null without a configuration, which makeDataLoader takes as nothing to add.
data::TransformationPtr Featurizer::spladeAugmentation(
    const std::optional<data::SpladeConfig>& splade_config) const {
  if (!splade_config) {
    return nullptr;
  }
  const std::string& text_column = textDatasetConfig().text_column;
  // The tokens first get their own column and are then appended to the text under the text
  // column's name, so the input chain needs no change. Text "red shoe" with tokens "boot sandal"
  // becomes "red shoe boot sandal".
  return std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::SpladeAugmentation>(text_column, kSpladeTokensColumn, *splade_config),
      std::make_shared<data::StringConcat>(
          std::vector<std::string>{text_column, kSpladeTokensColumn}, text_column,
          kSpladeSeparator)});
}

data::LoaderPtr Featurizer::getColdStartDataLoader(
    const std::shared_ptr<dataset::DataSource>& source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::SpladeConfig>& splade_config,
    std::optional<data::VariableLengthConfig> variable_length, bool fast_approximation,
    size_t batch_size, bool shuffle, bool verbose, dataset::DatasetShuffleConfig shuffle_config) {
  // With no column to expand, a given SPLADE configuration has no effect and plain cold start
  // runs.
  if (!splade_config || (strong_column_names.empty() && weak_column_names.empty())) {
    auto augmentation = coldStartTransform(strong_column_names, weak_column_names,
                                           fast_approximation, variable_length);
    return makeDataLoader(source, batch_size, shuffle, verbose, shuffle_config, augmentation);
  }
  const auto& strong_sample_override = splade_config->settings().strong_sample_override;
  // The override needs a variable length configuration to land in; without one it is ignored. The
  // parameter is a copy, so the caller's configuration keeps its own value.
  if (strong_sample_override && variable_length) {
    variable_length->strong_sample_num_words = *strong_sample_override;
  }
  auto concat = std::make_shared<data::StringConcat>(joined(strong_column_names, weak_column_names),
                                                     kSpladeTokensColumn, kSpladeSeparator);
  // Input and output are the same column: the joined text has served its purpose once SPLADE has
  // read it, and the tokens take its place.
  auto splade = std::make_shared<data::SpladeAugmentation>(kSpladeTokensColumn, kSpladeTokensColumn,
                                                           *splade_config);
  // Must run after the two steps above, since it reads the column they fill. Strong columns
  // {title} become {title, kSpladeTokensColumn}; the weak ones are unchanged.
  auto cold_start = coldStartTransform(joined(strong_column_names, {kSpladeTokensColumn}),
                                       weak_column_names, fast_approximation, variable_length);
  auto augmentation = std::make_shared<data::Pipeline>(
      std::vector<data::TransformationPtr>{concat, splade, cold_start});
  return makeDataLoader(source, batch_size, shuffle, verbose, shuffle_config, augmentation);
}

data::TransformationPtr Featurizer::coldStartTransform(
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, bool fast_approximation,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  if (!_text_dataset) {
    throw std::invalid_argument("Cold start is not supported for this model.");
  }
  const std::string& text_column = _text_dataset->text_column;
  // The weak columns come before the strong ones here, and variable_length is not used. Weak "abc"
  // and strong "xyz" give "abcxyz".
  if (fast_approximation) {
    return std::make_shared<data::StringConcat>(joined(weak_column_names, strong_column_names),
                                                text_column, kFastApproximationSeparator);
  }
  return cold_start::makeAugmentation(strong_column_names, weak_column_names, text_column,
                                      variable_length);
}

}  // namespace kestrin::automl
