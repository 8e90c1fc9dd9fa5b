/*
 * Defines the interface through which different kinds of model are driven by one front, together
 * with the shared label, entity and pointer types. Whole-source training, evaluation, prediction,
 * archiving and access to the network are pure virtual, so a concrete backend must supply them;
 * the other operations have default bodies and may be left alone. Calls go through a base pointer,
 * so an optional operation is known to be unsupported only when it is called and throws. No
 * parameter has a default value, which makes each caller state its choices and avoids defaults
 * that differ between base and override.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/pax/BackendResult.h"
#include "automl/pax/CallOptions.h"
#include "automl/pax/TrainOptions.h"
#include "data/columns/MapInput.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "dataset/DataSource.h"
#include "dataset/mach/MachIndex.h"
#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/train/DistributedComm.h"
#include "engine/train/Trainer.h"
#include "ner/NerTag.h"

namespace cereal {
// A forward declaration is enough for the friend line in the class, so this header does not have
// to include the serialization library.
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

using DataSourcePtr = std::shared_ptr<dataset::DataSource>;

// A class given by its id or by its name.
using Label = std::variant<uint32_t, std::string>;

// A tag name, or a tag with its own rules, to add to a named-entity model.
using NerEntity = std::variant<std::string, data::ner::NerTagPtr>;

// The error a backend raises for an operation it does not offer.
std::runtime_error notSupported(const std::string& name);

// One auto-model task behind the front class. The interface lists every
// operation any backend offers, so the front and the Python surface can call
// each one on any backend; a backend overrides what its task supports and
// the rest refuses through `notSupported`. The declaration order is that of
// the front's table of operations.
//
// Entry points that run the trainer or walk a whole data source take the
// interrupt check they stop on; the Python surface passes its Ctrl-C check.
//
// Binary archives: the base contributes no bytes; each backend with an older
// binary form registers it under "kestrin::automl::pax::<class>" in its own
// source file, with this class as its polymorphic base.
class PAXBackend {
 public:
  // Pure, so each concrete backend brings its own training loop. Metrics and validation data are
  // separate arguments, and the interrupt check comes last, as it does in the other entry points
  // that take one.
  virtual BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                              const std::vector<std::string>& train_metrics,
                              const DataSourcePtr& val_data,
                              const std::vector<std::string>& val_metrics,
                              const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                              TrainOptions options, const vorn::DistributedCommPtr& comm,
                              const CallOptions& call_options,
                              const vorn::InterruptCheck& interrupt_check) = 0;

  // Takes one batch already in memory, so it has no epochs, callbacks or interrupt check. The
  // default throws; an override has to repeat this exact signature, or it hides the method and
  // calls through the base still refuse.
  virtual BackendResult trainBatch(const MapInputBatch& batch, float learning_rate);

  virtual void setOutputSparsity(float sparsity, bool rebuild_hash_tables);

  virtual BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                                 bool sparse_inference, bool verbose,
                                 const CallOptions& call_options,
                                 const vorn::InterruptCheck& interrupt_check) = 0;

  // An empty top_k means the caller set no limit, which is different from passing a number such as
  // 0; an override has to handle the empty case itself.
  virtual BackendResult predict(const MapInput& sample, bool sparse_inference,
                                bool return_predicted_class, std::optional<uint32_t> top_k,
                                const CallOptions& call_options) = 0;

  // Separate from predict and also pure: the base does not build the batch form by looping over
  // single samples, so a backend implements both and has to keep their meaning in step.
  virtual BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                     bool return_predicted_class, std::optional<uint32_t> top_k,
                                     const CallOptions& call_options) = 0;

  // A map whose "type" names the backend.
  virtual ar::ArchivePtr toArchive(bool with_optimizer) const = 0;

  virtual BackendResult predictActivationsBatch(const MapInputBatch& samples,
                                                bool sparse_inference);

  // The classes are nested lists of Label, so ids and names can be mixed within one call; an
  // override must handle both alternatives of the variant.
  virtual BackendResult scoreBatch(const MapInputBatch& samples,
                                   const std::vector<std::vector<Label>>& classes,
                                   std::optional<uint32_t> top_k);

  // Labels are plain ids here, unlike in scoreBatch, so names have to be resolved before the call.
  virtual BackendResult outputCorrectness(const MapInputBatch& samples,
                                          const std::vector<uint32_t>& labels,
                                          bool sparse_inference,
                                          std::optional<uint32_t> num_hashes);

  // Gives direct access to the network. Label probing runs forward on it, so two threads must not
  // use the network of the same backend at once.
  virtual vorn::ModelPtr model() const = 0;

  // Optional although model() is required: a backend can expose its network for reading and still
  // refuse to have it replaced.
  virtual void setModel(const vorn::ModelPtr& model);

  // Empty for a backend without a column-pipeline featurizer: indexing rows
  // and resetting temporal trackers then do nothing.
  virtual FeaturizerPtr featurizer() const;

  // Returns when the backend can train in a distributed setting.
  virtual void verifyCanDistribute() const;

  // An empty target_class means the caller named no class. A given one may hold an id or a name,
  // so an override has to look at which alternative is set.
  virtual std::vector<std::pair<std::string, float>> explain(
      const MapInput& sample, const std::optional<Label>& target_class);

  // Takes the same training settings as train, plus the strong and weak column names and the
  // optional variable-length config. The order differs from train, with the column arguments
  // placed before the learning rate, so forwarding code must match positions with care.
  virtual BackendResult coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
      const vorn::InterruptCheck& interrupt_check);

  virtual BackendResult embedding(const MapInputBatch& samples);

  virtual BackendResult entityEmbedding(const Label& label);

  // The id is a plain uint32_t and not a Label, since this call goes from id to name.
  virtual std::string className(uint32_t class_id) const;

  virtual std::vector<std::string> listNerTags() const;

  virtual TextDatasetConfig textDatasetConfig() const;

  virtual void indexNodes(const DataSourcePtr& data);

  virtual void clearGraph();

  // Two neighbouring parameters share one type, so swapping them compiles without complaint: the
  // number of results comes first, the number of buckets second.
  virtual void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval);

  virtual void insertNewDocIds(const DataSourcePtr& data);

  // The run of four bool parameters converts silently if reordered. This form walks a data source
  // and therefore takes an interrupt check, while the single-document and label forms do not.
  virtual void introduceDocuments(const DataSourcePtr& data,
                                  const std::vector<std::string>& strong_column_names,
                                  const std::vector<std::string>& weak_column_names,
                                  std::optional<uint32_t> num_buckets_to_sample,
                                  uint32_t num_random_hashes, bool load_balancing,
                                  bool fast_approximation, bool verbose, bool sort_random_hashes,
                                  const vorn::InterruptCheck& interrupt_check);

  // Takes the new label as an argument because it handles one document; the data-source form has
  // no such parameter.
  virtual void introduceDocument(const MapInput& document,
                                 const std::vector<std::string>& strong_column_names,
                                 const std::vector<std::string>& weak_column_names,
                                 const Label& new_label,
                                 std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes, bool load_balancing,
                                 bool sort_random_hashes);

  // Many samples share the one new_label; compare introduceDocument, which takes one document
  // together with its column names.
  virtual void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                              std::optional<uint32_t> num_buckets_to_sample,
                              uint32_t num_random_hashes, bool load_balancing,
                              bool sort_random_hashes);

  virtual void forget(const Label& label);

  virtual void clearIndex();

  virtual BackendResult trainWithHashes(const MapInputBatch& batch, float learning_rate);

  // An empty num_hashes leaves the count unset. The batch form below is a separate virtual, so
  // overriding one does not enable the other.
  virtual BackendResult predictHashes(const MapInput& sample, bool sparse_inference,
                                      bool force_non_empty, std::optional<uint32_t> num_hashes);

  virtual BackendResult predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                           bool force_non_empty,
                                           std::optional<uint32_t> num_hashes);

  virtual void associate(
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
      float learning_rate, uint32_t epochs, bool force_non_empty, uint64_t batch_size);

  // Here the target is a numeric id, while associate pairs text with text; the two sample lists
  // are not interchangeable.
  virtual void upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
                      uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
                      uint32_t epochs, uint64_t batch_size);

  // Differs from associate in taking balancing data from the caller, and in returning a result and
  // accepting metrics, options and an interrupt check.
  virtual BackendResult associateTrain(
      const DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check);

  virtual BackendResult associateColdStart(
      const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check);

  // The variable-length config follows the options here, whereas coldstart takes it before the
  // learning rate.
  virtual BackendResult coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const vorn::InterruptCheck& interrupt_check);

  virtual void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc);

  // The result is a MachIndexPtr and not a copy of the index by value. The default throws, so it
  // does not hand back null.
  virtual dataset::mach::MachIndexPtr getIndex() const;

  virtual void setIndex(const dataset::mach::MachIndexPtr& index);

  virtual void setMachSamplingThreshold(float threshold);

  virtual void saveCppClassifier(const std::string& path) const;

  virtual void addNewRule(const std::string& rule_name);

  virtual void addNewEntityToModel(const std::vector<NerEntity>& entities);

  // Must stay virtual: PAXBackendPtr owns a backend through this base type, and deleting a derived
  // object through a base without a virtual destructor is undefined behaviour.
  virtual ~PAXBackend() = default;

 private:
  // save and load are private, so the serializer needs this friendship to call them.
  friend class cereal::access;

  // save and load have to stay a matching pair. If one wrote or read a field and the other did
  // not, everything after the base part of a binary archive would be read from the wrong position.
  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using PAXBackendPtr = std::unique_ptr<PAXBackend>;

}  // namespace kestrin::automl::pax
