#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/OutputColumns.h"
#include "data/columns/ColumnMap.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/MachMemory.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "dataset/mach/MachIndex.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/metrics/Metric.h"
#include "mach/Options.h"

namespace kestrin::mach {

class MachConfig;

// A learned document retriever: a small sparse network scores the buckets of
// a text, and the MACH index, which gives every document id n_hashes
// distinct buckets, turns the best buckets into ranked document ids.
//
// The retriever owns its state (the MACH index and the MACH memory of stored
// training samples), its model and its transformations. It takes no lock:
// one retriever serves one caller at a time, and the index must not change
// while a search runs.
class MachRetriever {
 public:
  // Columns the retriever makes for itself.
  static constexpr const char* kInputIndices = "__input_indices__";
  static constexpr const char* kInputValues = "__input_values__";
  static constexpr const char* kBuckets = "__buckets__";

  // (document id, score) pairs of one query, best first.
  using Scores = std::vector<std::pair<uint32_t, double>>;

  // Builds the state, the model and the transformations; the failures come
  // in that order.
  explicit MachRetriever(const MachConfig& config);

  // Gives every new id of the data its buckets, then trains the model to
  // score the buckets of each row's ids for its text. Every row is stored in
  // the MACH memory on the way.
  vorn::History train(const data::ColumnMapIteratorPtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options);

  // `train` on artificial queries made from each document's strong and weak
  // columns.
  vorn::History coldstart(const data::ColumnMapIteratorPtr& data,
                          const std::vector<std::string>& strong_cols,
                          const std::vector<std::string>& weak_cols, float learning_rate,
                          uint32_t epochs, const std::vector<std::string>& metrics,
                          const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                          const ColdStartOptions& options);

  // The metrics over the data without changing the model or the index;
  // every id of the data must already be indexed.
  vorn::History evaluate(const data::ColumnMapIteratorPtr& data,
                         const std::vector<std::string>& metrics, const EvaluateOptions& options);

  // Buckets for every id of the data that the index does not hold yet.
  void insertNewIds(const data::ColumnMapIteratorPtr& data);

  // "precision@k", "recall@k" (over decoded ids), "hash_precision@k",
  // "hash_recall@k" (over buckets) and "loss", each under prefix + name.
  vorn::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                      const std::string& prefix) const;

  // The augmentation that turns document rows into query rows under the
  // text column; one seed is drawn per call.
  data::TransformationPtr coldStartTransformation(
      const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
      const std::optional<data::VariableLengthConfig>& variable_length) const;

  // Per query row of the text column, the top_k documents of its
  // n_buckets_to_eval best non-empty buckets.
  std::vector<Scores> search(data::ColumnMap queries, uint32_t top_k, bool sparse_inference);

  // Per query row, its candidates scored, cut to top_k when given.
  std::vector<Scores> rank(data::ColumnMap queries,
                           const std::vector<std::unordered_set<uint32_t>>& candidates,
                           std::optional<uint32_t> top_k, bool sparse_inference);

  // Each throws std::invalid_argument when the state holds none.
  const dataset::mach::MachIndexPtr& index() const { return _state->machIndex(); }
  const data::MachMemoryPtr& memory() const { return _state->machMemory(); }

  const data::StatePtr& state() const { return _state; }
  const vorn::ModelPtr& model() const { return _model; }
  const std::string& textColumn() const { return _text_column; }
  const std::string& idColumn() const { return _id_column; }
  const std::vector<data::OutputColumns>& inputColumns() const { return _vorn_input_columns; }
  const std::vector<data::OutputColumns>& labelColumns() const { return _vorn_label_columns; }
  float machSamplingThreshold() const { return _mach_sampling_threshold; }
  uint32_t nBucketsToEval() const { return _n_buckets_to_eval; }
  const std::optional<uint32_t>& freezeHashTablesEpoch() const { return _freeze_hash_tables_epoch; }

 private:
  // The model's first output for every row of the columns, which must hold
  // the text column.
  vorn::TensorPtr scoreBuckets(data::ColumnMap columns, bool use_sparsity);

  // Per query row, score_row of the row's output and its number, in a
  // parallel loop that raises the last failing row's error after it.
  // Without rows the model does not run.
  std::vector<Scores> scoreEachRow(
      data::ColumnMap queries, bool sparse_inference,
      const std::function<Scores(const VornVector&, size_t)>& score_row);

  data::StatePtr _state;
  vorn::ModelPtr _model;
  std::string _text_column;
  std::string _id_column;
  data::TransformationPtr _text_transform;
  data::TransformationPtr _id_to_buckets;
  data::TransformationPtr _add_mach_memory_samples;
  std::vector<data::OutputColumns> _vorn_input_columns;
  std::vector<data::OutputColumns> _vorn_label_columns;
  std::vector<std::string> _all_vorn_columns;
  float _mach_sampling_threshold = 0;
  uint32_t _n_buckets_to_eval = 0;
  std::optional<uint32_t> _freeze_hash_tables_epoch;
};

using MachRetrieverPtr = std::shared_ptr<MachRetriever>;

}  // namespace kestrin::mach
