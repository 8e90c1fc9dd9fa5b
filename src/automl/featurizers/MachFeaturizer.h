#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/Featurizer.h"
#include "data/columns/ColumnMap.h"
#include "dataset/mach/MachIndex.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// One batch of documents to introduce: its input tensors and the document
// id of each row, in row order.
using IntroducedDocuments = std::vector<std::pair<data::TensorList, std::vector<uint32_t>>>;

// Input batches and label batches; batch k of both covers the same rows.
using FeaturizedDataset = std::pair<data::TensorBatches, data::TensorBatches>;

// A text paired with the buckets it should score.
struct RlhfSample {
  std::string text;
  std::vector<uint32_t> buckets;
};

// The featurizer of extreme classification: the target names documents by
// 32-bit ids, the State's MACH index maps each to its buckets, and the model
// learns the buckets. Every label batch holds two tensors, the buckets and
// the document ids.
//
// Every column map it hands out holds the same tensor columns (inputs,
// buckets, document ids), so the backend can concatenate the maps of data,
// reinforcement samples and balancing rows before batching them.
class MachFeaturizer final : public Featurizer {
 public:
  // The target must be categorical; its delimiter separates document ids.
  MachFeaturizer(ColumnDataTypes data_types, const TemporalRelationships& temporal_relationships,
                 const std::string& label_column, dataset::mach::MachIndexPtr mach_index,
                 const TabularOptions& options, data::ValueFillType label_fill);

  // From a block-pipeline model: text_column is the column the input
  // transformation reads, and serves as the text dataset's.
  MachFeaturizer(data::TransformationPtr input_transform,
                 std::vector<data::OutputColumns> vorn_input_columns,
                 const std::string& text_column, const std::string& label_column,
                 dataset::mach::MachIndexPtr mach_index, char delimiter,
                 std::optional<char> label_delimiter, data::ValueFillType label_fill);

  explicit MachFeaturizer(const ar::Archive& archive);

  static std::shared_ptr<MachFeaturizer> fromArchive(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // Gives every new document id of the source its buckets. Reads the source
  // in chunks, so any length fits in memory, and restarts it before and
  // after.
  void insertNewDocIds(const std::shared_ptr<dataset::DataSource>& data_source);
  // The same for the rows of one column map of string columns.
  void insertNewDocIds(data::ColumnMap rows);

  // As getDataLoader's unshuffled loader, except that a document id the
  // index does not hold gets no buckets instead of failing: data held out
  // for evaluation names documents never trained on, whose rows then count
  // as misses.
  data::LoaderPtr getEvaluationDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                          size_t batch_size, bool verbose,
                                          const std::optional<data::SpladeConfig>& splade_config,
                                          dataset::DatasetShuffleConfig shuffle_config);

  // Each row must name exactly one document.
  IntroducedDocuments introduceDocuments(const std::shared_ptr<dataset::DataSource>& data_source,
                                         const std::vector<std::string>& strong_column_names,
                                         const std::vector<std::string>& weak_column_names,
                                         bool fast_approximation, size_t batch_size);

  // The whole source through [cold start when any column is named, input
  // chain, label chain].
  data::ColumnMap featurizeDataSource(
      const std::shared_ptr<dataset::DataSource>& data_source,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length);

  // Document id 0 on every row.
  data::ColumnMap featurizeRlhfSamples(const std::vector<RlhfSample>& samples);

  FeaturizedDataset featurizeDataset(const data::ColumnMap& columns, size_t batch_size) const;

  // At most max_samples rows from the source's current position, through
  // the inference chain (histories untouched), shuffled. Does not restart
  // the source.
  data::ColumnMap getBalancingSamples(
      const std::shared_ptr<dataset::DataSource>& data_source,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, size_t max_samples,
      const std::optional<data::VariableLengthConfig>& variable_length);

  // The target holds bucket ids separated by spaces.
  std::pair<data::TensorList, data::TensorList> featurizeHashesTrainingBatch(
      const MapInputBatch& rows);

  // Sets the document-id column to 0 on every row.
  static void addDummyDocIds(data::ColumnMap& columns);

  // The input and label tensor columns only.
  data::ColumnMap keepTensorColumns(const data::ColumnMap& columns) const;

  const data::TransformationPtr& docIdTransform() const { return _doc_id_transform; }
  const data::TransformationPtr& prehashedLabelTransform() const {
    return _prehashed_label_transform;
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  MachFeaturizer() = default;

  // The base's fields, then the two casts.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  data::TransformationPtr _doc_id_transform;
  data::TransformationPtr _prehashed_label_transform;
};

using MachFeaturizerPtr = std::shared_ptr<MachFeaturizer>;

}  // namespace kestrin::automl
