#pragma once

#include <cereal/cereal.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/pax/PAXBackend.h"
#include "automl/spelling/SymPreTrainer.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/DataType.h"
#include "dataset/InMemoryDataset.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/blocks/BlockGroup.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "hashing/LshLabelIndex.h"
#include "utils/ProgressBar.h"

namespace kestrin::automl::pax {

// Maps possibly misspelt queries to the correct queries seen in training.
// No neural model: each correct text becomes a phrase id, the character
// n-grams of the text (and of the row's incorrect text, when the data have
// that column) are indexed under it in a locality-sensitive label index, and
// a query is answered by the ids its n-grams collide with most. A spell
// checker may first expand each query into corrected candidates.
class PAXQueryReformulation final : public PAXBackend {
 public:
  // The data types hold the target (correct) text and at most one text
  // column of incorrect queries. Options: "use_spell_checker",
  // "dataset_size" (without `model_config`, whose JSON file describes the
  // index instead) and "n_grams".
  PAXQueryReformulation(const ColumnDataTypes& data_types, const std::string& target_name,
                        char delimiter, const std::optional<std::string>& model_config,
                        const ArgumentMap& options);

  static std::unique_ptr<PAXQueryReformulation> fromArchive(const ar::Archive& archive);

  // Indexes the data; uses only the options' batch size (10000 when unset)
  // and verbosity, and returns None.
  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  // Recall at the required "top_k" of the incorrect texts' answers, as
  // {"val_recall": [recall]}. Correct texts never seen in training get new
  // phrase ids, without entering the index.
  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  // As predictBatch of the one row.
  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  // The best `top_k` correct texts of every row's "phrase" with their
  // scores, as ScoredTexts; the flags are ignored.
  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  vorn::ModelPtr model() const final;

  // The older binary body (after the framing of every backend): the index,
  // the inference featurizer, the vocabulary, the column names, the
  // delimiter, the n-gram sizes, the spell-checker flag and the spell
  // checker. It is only read.
  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

 private:
  friend class cereal::access;

  using Datasets = std::pair<dataset::InMemoryDatasetPtr, dataset::InMemoryDatasetPtr>;

  // What the older reader fills.
  PAXQueryReformulation() = default;

  // The query featurizer over "phrase", from the n-gram sizes.
  void buildInferenceFeaturizer();
  dataset::BlockGroup inputBlocks(const std::string& column) const;
  // Refuses what a query would fail on later.
  void checkLoaded() const;

  bool containsColumn(const DataSourcePtr& data, const std::string& column) const;
  // Labels the rows by their correct texts, giving a new text the next
  // phrase id.
  Datasets loadData(const DataSourcePtr& data, const std::string& column, size_t batch_size,
                    bool verbose) const;
  std::vector<MapInputBatch> loadPhrases(const DataSourcePtr& data,
                                         const std::string& column) const;
  void addDataToIndex(const dataset::InMemoryDataset& inputs,
                      const dataset::InMemoryDataset& labels, std::optional<ProgressBar>& bar);
  hashing::LshLabelIndex::QueryResults queryBatch(const MapInputBatch& rows, uint32_t top_k) const;
  std::vector<std::vector<std::string>> idsToPhrases(
      const std::vector<std::vector<uint32_t>>& ids) const;

  std::unique_ptr<hashing::LshLabelIndex> _flash_index;
  std::shared_ptr<dataset::TabularFeaturizer> _inference_featurizer;
  dataset::ThreadSafeVocabularyPtr _phrase_id_map;
  std::optional<std::string> _incorrect_column_name;
  std::string _correct_column_name;
  bool _use_spell_checker = false;
  std::shared_ptr<SymPreTrainer> _symspell_backend;
  std::vector<uint32_t> _n_grams = {3, 4};
  char _delimiter = ',';
};

}  // namespace kestrin::automl::pax

CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXQueryReformulation, 1)
