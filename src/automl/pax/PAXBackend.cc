/*
 * Supplies the fallback behaviour for the optional operations of a backend. A call that the
 * concrete backend has not overridden lands here by virtual dispatch and ends in a runtime_error
 * built by one shared helper, so all refusals read alike and differ only in the operation named.
 * The one exception is the featurizer getter, which answers with a null pointer. No fallback reads
 * its arguments or changes any state, which is why the parameters are unnamed, and an object stays
 * usable after a refusal.
 */
#include "automl/pax/PAXBackend.h"

namespace kestrin::automl::pax {

// Builds the error and returns it, leaving the throw to the caller. With a visible throw in each
// body, a function that has a return type needs no dummy return value. For example,
// notSupported("explain") yields "Method 'explain' is not supported for this type of model."
std::runtime_error notSupported(const std::string& name) {
  return std::runtime_error("Method '" + name + "' is not supported for this type of model.");
}

// The text passed to the helper is the snake_case operation name, not the C++ method name, so a
// user sees 'train_batch' in the message. Code that matches on the message depends on these
// strings.
BackendResult PAXBackend::trainBatch(const MapInputBatch&, float) {
  throw notSupported("train_batch");
}

void PAXBackend::setOutputSparsity(float, bool) { throw notSupported("set_output_sparsity"); }

BackendResult PAXBackend::predictActivationsBatch(const MapInputBatch&, bool) {
  throw notSupported("predict_activations_batch");
}

// The message here says 'scoring' and not a method name; the refusal comes before the rows or
// classes are looked at, so even an empty batch throws.
BackendResult PAXBackend::scoreBatch(const MapInputBatch&, const std::vector<std::vector<Label>>&,
                                     std::optional<uint32_t>) {
  throw notSupported("scoring");
}

BackendResult PAXBackend::outputCorrectness(const MapInputBatch&, const std::vector<uint32_t>&,
                                            bool, std::optional<uint32_t>) {
  throw notSupported("output correctness");
}

// Refuses before touching the pointer, so a null model gets the same error as a valid one and the
// backend keeps the network it had.
void PAXBackend::setModel(const vorn::ModelPtr&) {
  throw notSupported("modifying underlying model");
}

// Null is a valid answer here and not an error: callers must test the pointer before using it, and
// can skip featurizer work for such a backend.
FeaturizerPtr PAXBackend::featurizer() const { return nullptr; }

// Throwing is how this check says no. The message names train_distributed, the operation being
// asked about, and not the check itself.
void PAXBackend::verifyCanDistribute() const { throw notSupported("train_distributed"); }

std::vector<std::pair<std::string, float>> PAXBackend::explain(const MapInput&,
                                                               const std::optional<Label>&) {
  throw notSupported("explain");
}

// The error is raised before either data source is read or a callback runs, so a refused call
// consumes no rows and leaves no partly trained model.
BackendResult PAXBackend::coldstart(const DataSourcePtr&, const std::vector<std::string>&,
                                    const std::vector<std::string>&,
                                    const std::optional<data::VariableLengthConfig>&, float,
                                    uint32_t, const std::vector<std::string>&, const DataSourcePtr&,
                                    const std::vector<std::string>&,
                                    const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions,
                                    const vorn::DistributedCommPtr&, const CallOptions&,
                                    const vorn::InterruptCheck&) {
  throw notSupported("cold_start");
}

BackendResult PAXBackend::embedding(const MapInputBatch&) { throw notSupported("embedding"); }

BackendResult PAXBackend::entityEmbedding(const Label&) { throw notSupported("entity_embedding"); }

// Refuses for each id, in or out of range; the caller gets an exception and not an empty name that
// could pass for a real one.
std::string PAXBackend::className(uint32_t) const { throw notSupported("class_name"); }

std::vector<std::string> PAXBackend::listNerTags() const { throw notSupported("list_ner_tags"); }

TextDatasetConfig PAXBackend::textDatasetConfig() const {
  throw notSupported("text_dataset_config");
}

void PAXBackend::indexNodes(const DataSourcePtr&) { throw notSupported("index_nodes"); }

// Clearing also throws and is not treated as a harmless no-op, so a caller looping over mixed
// backends has to catch the error.
void PAXBackend::clearGraph() { throw notSupported("clear_graph"); }

void PAXBackend::setDecodeParams(uint32_t, uint32_t) { throw notSupported("set_decode_params"); }

void PAXBackend::insertNewDocIds(const DataSourcePtr&) { throw notSupported("insert_new_doc_ids"); }

void PAXBackend::introduceDocuments(const DataSourcePtr&, const std::vector<std::string>&,
                                    const std::vector<std::string>&, std::optional<uint32_t>,
                                    uint32_t, bool, bool, bool, bool, const vorn::InterruptCheck&) {
  throw notSupported("introduce_documents");
}

void PAXBackend::introduceDocument(const MapInput&, const std::vector<std::string>&,
                                   const std::vector<std::string>&, const Label&,
                                   std::optional<uint32_t>, uint32_t, bool, bool) {
  throw notSupported("introduce_document");
}

void PAXBackend::introduceLabel(const MapInputBatch&, const Label&, std::optional<uint32_t>,
                                uint32_t, bool, bool) {
  throw notSupported("introduce_label");
}

void PAXBackend::forget(const Label&) { throw notSupported("forget"); }

void PAXBackend::clearIndex() { throw notSupported("clear_index"); }

// The hash-level calls are separate entry points from the plain batch ones: overriding trainBatch
// alone leaves this one refusing.
BackendResult PAXBackend::trainWithHashes(const MapInputBatch&, float) {
  throw notSupported("train_with_hashes");
}

BackendResult PAXBackend::predictHashes(const MapInput&, bool, bool, std::optional<uint32_t>) {
  throw notSupported("predict_hashes");
}

BackendResult PAXBackend::predictHashesBatch(const MapInputBatch&, bool, bool,
                                             std::optional<uint32_t>) {
  throw notSupported("predict_hashes_batch");
}

void PAXBackend::associate(const std::vector<std::pair<std::string, std::string>>&, uint32_t,
                           uint32_t, uint32_t, float, uint32_t, bool, uint64_t) {
  throw notSupported("associate");
}

void PAXBackend::upvote(const std::vector<std::pair<std::string, uint32_t>>&, uint32_t, uint32_t,
                        float, uint32_t, uint64_t) {
  throw notSupported("upvote");
}

BackendResult PAXBackend::associateTrain(const DataSourcePtr&,
                                         const std::vector<std::pair<std::string, std::string>>&,
                                         uint32_t, uint32_t, float, uint32_t,
                                         const std::vector<std::string>&, TrainOptions,
                                         const vorn::InterruptCheck&) {
  throw notSupported("associate_train");
}

BackendResult PAXBackend::associateColdStart(
    const DataSourcePtr&, const std::vector<std::string>&, const std::vector<std::string>&,
    const std::vector<std::pair<std::string, std::string>>&, uint32_t, uint32_t, float, uint32_t,
    const std::vector<std::string>&, TrainOptions, const vorn::InterruptCheck&) {
  throw notSupported("associate_cold_start");
}

BackendResult PAXBackend::coldStartWithBalancingSamples(
    const DataSourcePtr&, const std::vector<std::string>&, const std::vector<std::string>&, float,
    uint32_t, const std::vector<std::string>&, const std::vector<vorn::callbacks::CallbackPtr>&,
    TrainOptions, const std::optional<data::VariableLengthConfig>&, const vorn::InterruptCheck&) {
  throw notSupported("cold_start_with_balancing_samples");
}

void PAXBackend::enableRlhf(uint32_t, uint32_t) { throw notSupported("enable_rlhf"); }

// Unlike featurizer(), this getter throws when there is nothing to return, so a caller cannot
// probe for an index by comparing the result with null.
dataset::mach::MachIndexPtr PAXBackend::getIndex() const { throw notSupported("get_index"); }

void PAXBackend::setIndex(const dataset::mach::MachIndexPtr&) { throw notSupported("set_index"); }

void PAXBackend::setMachSamplingThreshold(float) {
  throw notSupported("set_mach_sampling_threshold");
}

// Throws before the path is used, so no file is created or truncated by a refused call.
void PAXBackend::saveCppClassifier(const std::string&) const {
  throw notSupported("save_cpp_classifier");
}

void PAXBackend::addNewRule(const std::string&) { throw notSupported("add_new_rule"); }

// The whole list is refused at once; an empty list throws as well.
void PAXBackend::addNewEntityToModel(const std::vector<NerEntity>&) {
  throw notSupported("add_new_entity_to_model");
}

}  // namespace kestrin::automl::pax
