/*
 * Turns a delimited source of documents into rows of a label and one text. Both entry points take
 * the text column's name from the factory, which also checks it, and then read the source into a
 * column map. One augments and shuffles the rows, the other joins each row's cells into a single
 * text. The same helper then wraps either result as a data source.
 */
#include "automl/featurizers/ColdStartSources.h"

#include <stdexcept>

#include "automl/types/DataTypes.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "dataset/CsvDataSource.h"
#include "text/StringManipulation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::cold_start {
namespace {

// The name of the factory's single text input column.
std::string textColumn(const TabularDatasetFactory& factory) {
  // This has to come first: with no inputs, begin() below could not be dereferenced, and with
  // several it would silently pick one.
  verifyTextDataset(factory);
  return factory.inputDataTypes().begin()->first;
}

char columnDelimiter(const TabularDatasetFactory& factory) { return factory.options().delimiter; }

data::ColumnMap readColumns(const std::shared_ptr<dataset::DataSource>& data_source,
                            char delimiter) {
  dataset::CsvDataSource csv(data_source, delimiter);
  return data::ColumnMap::fromDelimitedSource(csv, delimiter);
}

// Lines are served with the factory's own delimiter, the one the source was read with, and under
// the original source's resource name.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> servedAsSource(
    const data::ColumnMap& columns, const std::string& text_column,
    const TabularDatasetFactory& factory, const ColdStartMetaData& metadata,
    const std::shared_ptr<dataset::DataSource>& data_source) {
  return std::make_shared<dataset::cold_start::ColdStartDataSource>(
      columns, text_column, metadata.label_column_name, columnDelimiter(factory),
      metadata.label_delimiter, data_source->resourceName());
}

}  // namespace

void verifyTextDataset(const TabularDatasetFactory& factory) {
  const ColumnDataTypes input_types = factory.inputDataTypes();
  // The size test guards the dereference after it. A single column that is not text is refused
  // too, with a message that counts 1 input column.
  if (input_types.size() != 1 || !asText(input_types.begin()->second)) {
    throw std::invalid_argument(
        "This function can only be used on datasets with a single text input column and target "
        "column. The current model is configured with " +
        std::to_string(input_types.size()) + " input columns.");
  }
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> preprocessColdStartTrainSource(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<TabularDatasetFactory>& factory, const ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  const std::string text_column = textColumn(*factory);
  auto columns = readColumns(data_source, columnDelimiter(*factory));
  columns = makeAugmentation(strong_column_names, weak_column_names, text_column, variable_length)
                ->applyStateless(std::move(columns));
  // Shuffling after the augmentation mixes the samples of different documents; shuffling before it
  // would only reorder the documents.
  columns.shuffle(global_random::nextSeed());
  return servedAsSource(columns, text_column, *factory, *metadata, data_source);
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> concatenatedColdStartSource(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<TabularDatasetFactory>& factory, const ColdStartMetaDataPtr& metadata) {
  const std::string text_column = textColumn(*factory);
  auto columns = readColumns(data_source, columnDelimiter(*factory));

  // The label column is passed on as read, and its row count sets how many texts are made.
  auto labels = columns.getValueColumn<std::string>(metadata->label_column_name);
  std::vector<std::string> texts(labels->numRows());
  // The text columns are looked up only once a row reads their cells: a
  // source without rows needs none of them.
  std::vector<data::ValueColumnBasePtr<std::string>> parts;
  if (!texts.empty()) {
    // Weak names come first, and a name given in both lists is added twice.
    for (const auto* names : {&weak_column_names, &strong_column_names}) {
      for (const auto& name : *names) {
        parts.push_back(columns.getValueColumn<std::string>(name));
      }
    }
  }
  for (size_t row = 0; row < texts.size(); row++) {
    std::string text;
    for (const auto& part : parts) {
      text += part->value(row);
      text += ' ';
    }
    // With a weak cell "Big, red" and a strong cell "Car", the joined "Big, red Car " becomes "Big
    // red Car ": the comma turns into a second space, and nothing is trimmed here.
    texts[row] = text::replaceNewlines(text::replacePunctuation(std::move(text), ' '), ' ');
  }

  // Only the label and the joined text go on; the other columns of the source are dropped.
  data::ColumnMap joined({{metadata->label_column_name, labels},
                          {text_column, data::ValueColumn<std::string>::make(std::move(texts))}});
  return servedAsSource(joined, text_column, *factory, *metadata, data_source);
}

}  // namespace kestrin::automl::cold_start
