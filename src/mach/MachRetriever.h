#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "data/OutputColumns.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumnBase.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/MachMemory.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "dataset/mach/MachIndex.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "engine/Tensor.h"
#include "engine/callbacks/Callback.h"
#include "engine/metrics/Metric.h"
#include "mach/Options.h"
#include "mach/RowBuckets.h"

namespace kestrin::mach {

class MachConfig;

// A learned document retriever: a small sparse network scores the buckets of
// a text, and the MACH index, which gives every document id n_hashes
// buckets, turns the best buckets into ranked document ids.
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
  static constexpr const char* kSpladeTokens = "__splade_tokens__";

  // (document id, score) pairs of one query, best first.
  using Scores = std::vector<std::pair<uint32_t, double>>;

  // Builds the state, the model and the transformations; the failures come
  // in that order.
  explicit MachRetriever(const MachConfig& config);

  // Rebuilds every field from the tree of toArchive; every key is required.
  // A loaded retriever never freezes its hash tables.
  explicit MachRetriever(const ar::Archive& archive);

  static std::shared_ptr<MachRetriever> fromArchive(const ar::Archive& archive) {
    return std::make_shared<MachRetriever>(archive);
  }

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
      const std::optional<data::SpladeConfig>& splade_config,
      const std::optional<data::VariableLengthConfig>& variable_length) const;

  // Per query row of the text column, the top_k documents of its
  // n_buckets_to_eval best non-empty buckets.
  std::vector<Scores> search(data::ColumnMap queries, uint32_t top_k, bool sparse_inference);

  // Per query row, its candidates scored, cut to top_k when given.
  std::vector<Scores> rank(data::ColumnMap queries,
                           const std::vector<std::unordered_set<uint32_t>>& candidates,
                           std::optional<uint32_t> top_k, bool sparse_inference);
  // The forms over plain texts, which go under the text column.
  std::vector<Scores> search(const std::vector<std::string>& queries, uint32_t top_k,
                             bool sparse_inference);
  Scores search(const std::string& query, uint32_t top_k, bool sparse_inference);
  std::vector<Scores> rank(const std::vector<std::string>& queries,
                           const std::vector<std::unordered_set<uint32_t>>& candidates,
                           uint32_t top_k, bool sparse_inference);
  Scores rank(const std::string& query, const std::unordered_set<uint32_t>& candidates,
              uint32_t top_k, bool sparse_inference);

  // Gives the documents of every remaining column map of the data buckets
  // chosen from the model's scores of their own texts, without training;
  // the data is not restarted.
  void introduce(const data::ColumnMapIteratorPtr& data,
                 const std::vector<std::string>& strong_cols,
                 const std::vector<std::string>& weak_cols, bool text_augmentation,
                 std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
                 bool load_balancing, bool sort_random_hashes);

  // Introduces the documents of one column map, one id per row, one after
  // another, so that each sees the loads the previous ones left; then adapts
  // the output layer's sampling to the filled share of the index.
  void introduceColumns(data::ColumnMap columns, const std::vector<std::string>& strong_cols,
                        const std::vector<std::string>& weak_cols, bool text_augmentation,
                        std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
                        bool load_balancing, bool sort_random_hashes);

  // Fails with "Found duplicate ID <id>" on the first id that repeats in the
  // columns or is already indexed.
  void checkNoDuplicateIds(const data::ColumnMap& columns) const;

  using RowBuckets = mach::RowBuckets;

  struct BucketsPerId {
    // The ids in the order of their first row.
    std::vector<uint32_t> ids;
    std::unordered_map<uint32_t, std::vector<RowBuckets>> rows;
  };

  // Per id, the pairs of each of its rows: every entry, or the k highest
  // (ties to the larger bucket).
  static BucketsPerId topBucketsPerId(const vorn::Tensor& output,
                                      const data::ValueColumnBase<uint32_t>& ids,
                                      std::optional<uint32_t> k);

  // One document's n_hashes buckets (mach::chooseBuckets, under
  // this class's option names).
  std::vector<uint32_t> sampleBuckets(const std::vector<RowBuckets>& rows, uint32_t num_to_sample,
                                      uint32_t expected_load, uint32_t n_random_hashes,
                                      bool load_balancing, bool sort_random_hashes) const;

  // Samples the output layer's active neurons from the non-empty buckets
  // while their share is at most the MACH sampling threshold, and goes back
  // to the autotuned hash sampling once it grows beyond.
  void updateSamplingStrategy();

  // Teaches the model that each row's text should retrieve its ids:
  // n_upvote_samples copies of every row, mixed with n_balancing_samples
  // stored samples per row.
  void upvote(data::ColumnMap upvotes, uint32_t n_upvote_samples, uint32_t n_balancing_samples,
              float learning_rate, uint32_t epochs, size_t batch_size);
  // Query i up-votes document id i; every id must be below 4294967295.
  void upvote(const std::vector<std::string>& queries, const std::vector<uint32_t>& ids,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, size_t batch_size);

  // Teaches the model that source row i should retrieve what target row i
  // retrieves now: n_association_samples rows per target, each labelled by
  // n_buckets of the target's best buckets.
  void associate(data::ColumnMap sources, data::ColumnMap targets, uint32_t n_buckets,
                 uint32_t n_association_samples, uint32_t n_balancing_samples, float learning_rate,
                 uint32_t epochs, bool force_non_empty, size_t batch_size);
  void associate(const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                 uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
                 float learning_rate, uint32_t epochs, bool force_non_empty, size_t batch_size);

  // The training rows of an association: per target row in order,
  // n_association_samples rows of source row i's text features, labelled by
  // min(n_buckets, pool) buckets chosen at random, in pool order, from the
  // target's max(n_buckets, num_hashes) best buckets; document id 0.
  data::ColumnMap associationSamples(data::ColumnMap sources, data::ColumnMap targets,
                                     uint32_t n_buckets, uint32_t n_association_samples,
                                     bool force_non_empty);

  // Per row, the model's k best buckets (num_hashes without k), best first,
  // among the non-empty ones with force_non_empty.
  std::vector<std::vector<uint32_t>> predictBuckets(data::ColumnMap columns, bool use_sparsity,
                                                    std::optional<uint32_t> k,
                                                    bool force_non_empty);

  // The fine-tuning run of up-votes and associations: the rows repeated
  // n_copies times, n_balancing samples from the MACH memory, shuffled and
  // trained for `epochs` epochs with one update per batch.
  void trainWithBalancing(data::ColumnMap columns, uint32_t n_copies, uint64_t n_balancing,
                          uint32_t epochs, size_t batch_size, float learning_rate);

  // Removes each id, in order, from the index; the ids before a failing one
  // stay removed. The model and the MACH memory are left as they are.
  void erase(const std::vector<uint32_t>& ids);

  // Empties the index; the bucket count, the model and the MACH memory stay.
  void clear();

  // A Map of the twelve fields ("state", "model", ..., "n_buckets_to_eval");
  // the model keeps its optimiser state only with `with_optimizer`.
  ar::ArchivePtr toArchive(bool with_optimizer) const;

  // The archive tree's bytes, with nothing around them.
  void save(const std::string& path, bool with_optimizer) const;
  static std::shared_ptr<MachRetriever> load(const std::string& path);

  // Queries answered by several distinct retrievers over the same
  // documents, the first of which names the text column: the candidates of
  // every retriever's n_buckets_to_eval best buckets, each scored by the sum
  // over the retrievers and over its buckets of the bucket scores. Runs in
  // parallel over the queries when there are at least 2, else over the
  // retrievers.
  static std::vector<Scores> ensemble_search(
      const std::vector<std::shared_ptr<MachRetriever>>& retrievers,
      const std::vector<std::string>& queries, uint32_t top_k);

  // The same with the candidates of each query given.
  static std::vector<Scores> ensemble_rank(
      const std::vector<std::shared_ptr<MachRetriever>>& retrievers,
      const std::vector<std::string>& queries,
      const std::vector<std::unordered_set<uint32_t>>& candidates, uint32_t top_k);

  // What training holds at once for `copies` copies of `num_rows` rows
  // whose lists and texts take `row_bytes` in all: `held` copies of those
  // bytes at a time (the rows, what they are copied from, their tensors) and
  // each copied row's slots in its columns, in the shuffled order and in the
  // tensors; refused naming `name` when the machine cannot hold it.
  static uint64_t checkedTrainingBytes(uint64_t copies, uint64_t num_rows, uint64_t row_bytes,
                                       uint64_t held, const std::string& name);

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
  // The texts as a string column under the text column.
  data::ColumnMap textColumns(const std::vector<std::string>& texts) const;
  // The bytes of the lists and texts of the columns' rows that training
  // copies.
  uint64_t featureBytes(const data::ColumnMap& columns) const;
  // The model's first output for every row of the columns, which must hold
  // the text column.
  vorn::TensorPtr scoreBuckets(data::ColumnMap columns, bool use_sparsity);

  // The transformation that gives each document row (or each of its
  // augmented rows) its text under the text column.
  data::TransformationPtr documentTexts(const std::vector<std::string>& strong_cols,
                                        const std::vector<std::string>& weak_cols,
                                        bool text_augmentation) const;

  using Ensemble = std::vector<std::shared_ptr<MachRetriever>>;

  // Refuses an empty list and one that names a retriever twice, whose model
  // would run on two threads at once.
  static void checkEnsemble(const Ensemble& retrievers);

  // Every retriever's dense output for all queries.
  static std::vector<vorn::TensorPtr> ensembleOutputs(const Ensemble& retrievers,
                                                      const std::vector<std::string>& queries);

  // The documents of every retriever's best buckets for query q.
  static std::unordered_set<uint32_t> ensembleCandidates(
      const Ensemble& retrievers, const std::vector<vorn::TensorPtr>& outputs, size_t q);

  // Adds every retriever's summed bucket scores of query q to the candidates.
  static void ensembleScores(const Ensemble& retrievers,
                             const std::vector<vorn::TensorPtr>& outputs, size_t q,
                             Scores& candidates);

  // Per query, the candidates that `candidates_of(q)` names, scored, best
  // first by their scores as floats, cut to top_k.
  static std::vector<Scores> ensembleResults(
      const Ensemble& retrievers, const std::vector<std::string>& queries, uint32_t top_k,
      const std::function<std::unordered_set<uint32_t>(const std::vector<vorn::TensorPtr>&,
                                                       size_t)>& candidates_of);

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
