/*
 * Prepares inputs and labels for models that predict buckets, with the MACH index in the State
 * linking document ids to buckets. Three label chains share the work: the base class's casts ids
 * and looks up their buckets, _doc_id_transform stops at the ids, and _prehashed_label_transform
 * reads buckets directly from the data. insertNewDocIds puts a source's ids into the index, on
 * which the bucket lookup depends. Training data needs both a bucket column and an id column, so
 * paths that start from buckets fill in placeholder ids.
 */
#include "archive/BinaryArchives.h"

#include "automl/featurizers/MachFeaturizer.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "archive/ArchiveTree.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/FeaturizerArchive.h"
#include "automl/types/DataTypes.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/mach/MachLabel.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl {
namespace {

// Document ids have no bound, so every uint32 passes the dimension check.
constexpr size_t kDocIdDimension = std::numeric_limits<uint32_t>::max();
// Rows per chunk while insertNewDocIds scans a source for ids.
constexpr size_t kDocIdRowsPerChunk = 1000000;
// Pre-hashed labels are written like "12 7 40", whatever delimiter the label column has.
constexpr char kBucketSeparator = ' ';

// With ';' as delimiter the cell "3;8" gives a row of two ids; without a delimiter the whole cell
// is one id. Both forms write the same column, and the readers below fetch it as an array column
// in either case.
data::TransformationPtr docIdCast(const std::string& label_column,
                                  std::optional<char> label_delimiter) {
  if (label_delimiter) {
    return std::make_shared<data::CastToArray<uint32_t>>(label_column, kMachDocIdsColumn,
                                                         *label_delimiter, kDocIdDimension);
  }
  return std::make_shared<data::CastToValue<uint32_t>>(label_column, kMachDocIdsColumn,
                                                       kDocIdDimension);
}

// The cast has to run first because MachLabel reads the ids it writes. Both columns remain
// afterwards, and machLabelColumns names both as labels.
data::TransformationPtr machLabelTransform(const std::string& label_column,
                                           std::optional<char> label_delimiter) {
  return std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      docIdCast(label_column, label_delimiter),
      std::make_shared<data::MachLabel>(kMachDocIdsColumn, kMachLabelsColumn)});
}

// The caller's fill type applies to the buckets alone; the ids are filled with ones. Neither
// output has a values column.
std::vector<data::OutputColumns> machLabelColumns(data::ValueFillType label_fill) {
  return {data::OutputColumns(kMachLabelsColumn, label_fill),
          data::OutputColumns(kMachDocIdsColumn, data::ValueFillType::Ones)};
}

// An empty result means one id per cell, not an error. The first constructor calls this while
// preparing the base class's arguments, so a target that is not categorical fails before the base
// is built.
std::optional<char> labelDelimiter(const ColumnDataTypes& data_types,
                                   const std::string& label_column) {
  auto label = asCategorical(data_types.at(label_column));
  if (!label) {
    throw std::invalid_argument("The target column of a MACH featurizer must be categorical.");
  }
  return label->delimiter();
}

// The bucket count is the dimension: an index with 100 buckets takes labels from 0 to 99.
data::TransformationPtr prehashedLabelCast(const std::string& label_column,
                                           const dataset::mach::MachIndex& index) {
  return std::make_shared<data::CastToArray<uint32_t>>(label_column, kMachLabelsColumn,
                                                       kBucketSeparator, index.numBuckets());
}

data::TransformationPtr pipelineOf(std::vector<data::TransformationPtr> transformations) {
  return std::make_shared<data::Pipeline>(std::move(transformations));
}

}  // namespace

MachFeaturizer::MachFeaturizer(ColumnDataTypes data_types,
                               const TemporalRelationships& temporal_relationships,
                               const std::string& label_column,
                               dataset::mach::MachIndexPtr mach_index,
                               const TabularOptions& options, data::ValueFillType label_fill)
    : Featurizer(data_types, temporal_relationships, label_column,
                 machLabelTransform(label_column, labelDelimiter(data_types, label_column)),
                 machLabelColumns(label_fill), options) {
  // The base constructor was not given the index, so the State that holds it is set here. The
  // pointer is copied, not moved, because the next line still reads the index.
  _state = std::make_shared<data::State>(mach_index);
  _prehashed_label_transform = prehashedLabelCast(label_column, *mach_index);
  _doc_id_transform = docIdCast(label_column, labelDelimiter(data_types, label_column));
}

// Takes a finished input chain instead of column types. The same chain serves as the updating and
// the constant one, and it is passed by copy because it is needed twice.
MachFeaturizer::MachFeaturizer(data::TransformationPtr input_transform,
                               std::vector<data::OutputColumns> vorn_input_columns,
                               const std::string& text_column, const std::string& label_column,
                               dataset::mach::MachIndexPtr mach_index, char delimiter,
                               std::optional<char> label_delimiter, data::ValueFillType label_fill)
    : Featurizer(input_transform, input_transform,
                 machLabelTransform(label_column, label_delimiter), std::move(vorn_input_columns),
                 machLabelColumns(label_fill), delimiter, std::make_shared<data::State>(mach_index),
                 TextDatasetConfig{text_column, label_column, label_delimiter}),
      _doc_id_transform(docIdCast(label_column, label_delimiter)),
      _prehashed_label_transform(prehashedLabelCast(label_column, *mach_index)) {}

// The base class reads its own entries from the same archive first; the two keys here must match
// those in toArchive.
MachFeaturizer::MachFeaturizer(const ar::Archive& archive)
    : Featurizer(archive),
      _doc_id_transform(data::Transformation::fromArchive(*archive.get("doc_id_transform"))),
      _prehashed_label_transform(
          data::Transformation::fromArchive(*archive.get("prehashed_label_transform"))) {}

std::shared_ptr<MachFeaturizer> MachFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<MachFeaturizer>(archive);
}

// Extends the map the base class fills, so the new keys must not repeat any of the base's.
ar::ArchivePtr MachFeaturizer::toArchive() const {
  auto map = toArchiveMap();
  map->set("doc_id_transform", _doc_id_transform->toArchive());
  map->set("prehashed_label_transform", _prehashed_label_transform->toArchive());
  return map;
}

// Restarts before the scan so that ids are collected from the first row, and again after it so
// that a loader can read the same source from the start.
void MachFeaturizer::insertNewDocIds(const std::shared_ptr<dataset::DataSource>& data_source) {
  data_source->restart();
  data::CsvIterator chunks(data_source, _delimiter, kDocIdRowsPerChunk);
  while (auto chunk = chunks.next()) {
    insertNewDocIds(std::move(*chunk));
  }
  data_source->restart();
}

void MachFeaturizer::insertNewDocIds(data::ColumnMap rows) {
  // The cast needs no State. The full label chain would be wrong here, as it looks up buckets for
  // ids that the index may not hold yet.
  auto ids = _doc_id_transform->applyStateless(std::move(rows))
                 .getArrayColumn<uint32_t>(kMachDocIdsColumn);
  // The set removes repeats within a chunk: rows {3, 8} and {8} give 3 and 8. An id found in two
  // chunks is handed to the index both times.
  std::unordered_set<uint32_t> new_ids;
  for (size_t row = 0; row < ids->numRows(); row++) {
    for (uint32_t id : ids->row(row)) {
      new_ids.insert(id);
    }
  }
  _state->machIndex()->insertNewEntities(new_ids);
}

// Evaluation data may name documents the index does not hold, so this loader replaces the usual
// label chain with one that skips them. Shuffling is off, which keeps the rows in source order.
data::LoaderPtr MachFeaturizer::getEvaluationDataLoader(
    const std::shared_ptr<dataset::DataSource>& source, size_t batch_size, bool verbose,
    const std::optional<data::SpladeConfig>& splade_config,
    dataset::DatasetShuffleConfig shuffle_config) {
  // The ids still need their own cast here, because the label outputs include the id column as
  // well as the buckets.
  auto labels = pipelineOf(
      {_doc_id_transform, std::make_shared<data::MachLabel>(kMachDocIdsColumn, kMachLabelsColumn,
                                                            data::MachLabel::UnknownIds::Skip)});
  return makeDataLoader(source, batch_size, /* shuffle= */ false, verbose, shuffle_config,
                        spladeAugmentation(splade_config), labels);
}

// Turns documents into input batches paired with their ids. It does not change the index; adding
// the documents is left to the caller.
IntroducedDocuments MachFeaturizer::introduceDocuments(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, bool fast_approximation, size_t batch_size) {
  auto columns = data::CsvIterator::all(data_source, _delimiter);
  // Cold start runs here even when both column lists are empty, unlike in featurizeDataSource, so
  // a featurizer without a text dataset throws.
  auto cold_start =
      coldStartTransform(strong_column_names, weak_column_names, fast_approximation, std::nullopt);
  // Ends with the id cast instead of the label chain, since a document being introduced need not
  // have buckets yet.
  columns = pipelineOf({cold_start, _input_transform, _doc_id_transform})
                ->apply(std::move(columns), *_state);

  auto ids = columns.getArrayColumn<uint32_t>(kMachDocIdsColumn);
  IntroducedDocuments documents;
  // Runs on across batches without being reset, which keeps the ids in step with the tensors. With
  // 10 rows and a batch size of 4, the batches take rows 0 to 3, 4 to 7 and 8 to 9.
  size_t row = 0;
  for (auto& batch : data::toTensors(columns, _vorn_input_columns, batch_size)) {
    // Counted from the map: without input columns a batch has no first tensor.
    const size_t batch_rows = std::min(batch_size, columns.numRows() - row);
    std::vector<uint32_t> batch_ids;
    batch_ids.reserve(batch_rows);
    for (size_t i = 0; i < batch_rows; i++, row++) {
      auto doc_ids = ids->row(row);
      // A row with no id fails just as one with several does. The exception discards the batches
      // gathered so far.
      if (doc_ids.size() != 1) {
        throw std::invalid_argument("Expected only 1 document ID per row in introduceDocuments.");
      }
      batch_ids.push_back(doc_ids[0]);
    }
    documents.emplace_back(std::move(batch), std::move(batch_ids));
  }
  return documents;
}

// Loads the whole source into memory and returns columns that featurizeDataset can cut into
// batches later.
data::ColumnMap MachFeaturizer::featurizeDataSource(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  auto columns = data::CsvIterator::all(data_source, _delimiter);
  // Without strong or weak columns the source is expected to hold the model's input columns
  // already, so no augmentation is applied.
  if (!strong_column_names.empty() || !weak_column_names.empty()) {
    columns = coldStartTransform(strong_column_names, weak_column_names, false, variable_length)
                  ->apply(std::move(columns), *_state);
  }
  columns = _input_transform->apply(std::move(columns), *_state);
  columns = _label_transform->apply(std::move(columns), *_state);
  return keepTensorColumns(columns);
}

// The samples come with buckets instead of document ids, so the label chain is bypassed and its
// two output columns are set by hand.
data::ColumnMap MachFeaturizer::featurizeRlhfSamples(const std::vector<RlhfSample>& samples) {
  if (!_text_dataset) {
    throw std::invalid_argument("RLHF is only supported for text datasets.");
  }
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> buckets;
  texts.reserve(samples.size());
  buckets.reserve(samples.size());
  for (const auto& sample : samples) {
    texts.push_back(sample.text);
    buckets.push_back(sample.buckets);
  }
  // The text column is the sole column at this point, so the input chain can use nothing else.
  data::ColumnMap columns(
      {{_text_dataset->text_column, data::ValueColumn<std::string>::make(std::move(texts))}});
  columns = _input_transform->apply(std::move(columns), *_state);
  const size_t num_buckets = _state->machIndex()->numBuckets();
  // The bucket count becomes the column's dimension, as it does for pre-hashed labels read from a
  // file.
  columns.setColumn(kMachLabelsColumn,
                    data::ArrayColumn<uint32_t>::make(std::move(buckets), num_buckets));
  addDummyDocIds(columns);
  return keepTensorColumns(columns);
}

// Inputs and labels are cut with the same batch size, so the batches at one position in both lists
// cover the same rows. The columns must include those kept by keepTensorColumns.
FeaturizedDataset MachFeaturizer::featurizeDataset(const data::ColumnMap& columns,
                                                   size_t batch_size) const {
  return {data::toTensors(columns, _vorn_input_columns, batch_size),
          data::toTensors(columns, _vorn_label_columns, batch_size)};
}

data::ColumnMap MachFeaturizer::getBalancingSamples(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, size_t max_samples,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // Reads a single chunk of at most max_samples rows from the source's current position, with no
  // restart before or after.
  auto chunk = data::CsvIterator(data_source, _delimiter, max_samples).next();
  if (!chunk) {
    throw std::invalid_argument("No data found for training.");
  }
  auto columns = std::move(*chunk);
  if (!strong_column_names.empty() || !weak_column_names.empty()) {
    columns = coldStartTransform(strong_column_names, weak_column_names, false, variable_length)
                  ->apply(std::move(columns), *_state);
  }
  // The constant chain is used so that drawing samples leaves the temporal history as it is.
  columns = _const_input_transform->apply(std::move(columns), *_state);
  columns = keepTensorColumns(_label_transform->apply(std::move(columns), *_state));
  // Shuffled before the cut because cold start can leave more rows than were read. If 100 rows
  // become 250 and max_samples is 100, the result is a random 100 of the 250, not the first 100.
  columns.shuffle(global_random::nextSeed());
  if (columns.numRows() > max_samples) {
    return columns.split(max_samples).first;
  }
  return columns;
}

// For rows whose label column already lists buckets. The index is not consulted for labels, so ids
// play no part and are filled in below.
std::pair<data::TensorList, data::TensorList> MachFeaturizer::featurizeHashesTrainingBatch(
    const MapInputBatch& rows) {
  auto columns = _input_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state);
  columns = _prehashed_label_transform->apply(std::move(columns), *_state);
  addDummyDocIds(columns);
  return {data::toSingleTensorBatch(columns, _vorn_input_columns),
          data::toSingleTensorBatch(columns, _vorn_label_columns)};
}

// The label outputs name the id column, so building label tensors would fail without it. Each row
// gets one 0, which does not refer to a document.
void MachFeaturizer::addDummyDocIds(data::ColumnMap& columns) {
  columns.setColumn(kMachDocIdsColumn,
                    data::ValueColumn<uint32_t>::make(std::vector<uint32_t>(columns.numRows(), 0),
                                                      kDocIdDimension));
}

// Reduces a map to the columns the tensors are built from, so raw text is not carried along and
// the results of different paths have the same columns. A column named by two outputs is kept
// once, because emplace ignores a key it already has.
data::ColumnMap MachFeaturizer::keepTensorColumns(const data::ColumnMap& columns) const {
  data::ColumnMap::NamedColumns kept;
  for (const auto* list : {&_vorn_input_columns, &_vorn_label_columns}) {
    for (const auto& output : *list) {
      kept.emplace(output.indices(), columns.getColumn(output.indices()));
      // Outputs that use a fill type, such as the two label outputs, have no values column to
      // keep.
      if (output.values()) {
        kept.emplace(*output.values(), columns.getColumn(*output.values()));
      }
    }
  }
  return data::ColumnMap(std::move(kept));
}

// The base class part goes first and the two chains follow; load depends on the same order.
template <class Archive>
void MachFeaturizer::save(Archive& archive) const {
  archive(cereal::base_class<Featurizer>(this), _doc_id_transform, _prehashed_label_transform);
}

template <class Archive>
void MachFeaturizer::load(Archive& archive) {
  archive(cereal::base_class<Featurizer>(this), _doc_id_transform, _prehashed_label_transform);
  // Covers the two chains this class adds; both are dereferenced without a check when used or
  // archived.
  requireTransformation(_doc_id_transform, "document id");
  requireTransformation(_prehashed_label_transform, "pre-hashed label");
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(MachFeaturizer)

}  // namespace kestrin::automl
