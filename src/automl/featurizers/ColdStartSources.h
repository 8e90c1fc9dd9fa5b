#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/blocks/TabularDatasetFactory.h"
#include "automl/featurizers/ColdStartAugmentation.h"
#include "automl/featurizers/ColdStartMetaData.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "dataset/DataSource.h"
#include "dataset/cold_start/ColdStartDataSource.h"

// Cold-start training sources for block-pipeline MACH models: the documents
// of a source rewritten as rows of a label and one text column (the model's
// single input), served again as delimited lines under a header; the source
// keeps every line's label text. Each call reads its whole source into
// memory and does not restart it.
namespace kestrin::automl::cold_start {

// Refuses a factory whose input is anything but a single text column.
void verifyTextDataset(const TabularDatasetFactory& factory);

// Several augmented text samples per document, every row shuffled with a
// fresh seed.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> preprocessColdStartTrainSource(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<TabularDatasetFactory>& factory, const ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length);

// One text per document: its weak, then strong cells, each followed by a
// space, with punctuation and line breaks turned into spaces. Rows keep
// their order.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> concatenatedColdStartSource(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<TabularDatasetFactory>& factory, const ColdStartMetaDataPtr& metadata);

}  // namespace kestrin::automl::cold_start
