/*
 * Each setter stores its option in the object it is called on and hands back a copy by value, and
 * `build` makes a retriever from the values held at that moment. Only the first call of a chain
 * touches the object it starts from, since later calls change the copy returned before them. The
 * result of the last call is therefore the one configuration that has all the values of the chain.
 */
#include "mach/MachConfig.h"

#include <utility>

#include "mach/MachRetriever.h"

namespace kestrin::mach {

MachConfig MachConfig::text_col(std::string col) {
  _text_col = std::move(col);
  return *this;
}

MachConfig MachConfig::id_col(std::string col) {
  _id_col = std::move(col);
  return *this;
}

MachConfig MachConfig::tokenizer(std::string tokenizer) {
  _tokenizer = std::move(tokenizer);
  return *this;
}

MachConfig MachConfig::contextual_encoding(std::string encoding) {
  _contextual_encoding = std::move(encoding);
  return *this;
}

MachConfig MachConfig::lowercase(bool lowercase) {
  _lowercase = lowercase;
  return *this;
}

MachConfig MachConfig::text_feature_dim(uint64_t text_feature_dim) {
  _text_feature_dim = text_feature_dim;
  return *this;
}

// With a default configuration c, `c.emb_dim(256).n_buckets(1000)` leaves c with 256 and still
// 50000 buckets, while the returned copy has 256 and 1000.
MachConfig MachConfig::emb_dim(uint64_t emb_dim) {
  _emb_dim = emb_dim;
  return *this;
}

MachConfig MachConfig::n_buckets(uint64_t n_buckets) {
  _n_buckets = n_buckets;
  return *this;
}

MachConfig MachConfig::emb_bias(bool bias) {
  _emb_bias = bias;
  return *this;
}

MachConfig MachConfig::output_bias(bool bias) {
  _output_bias = bias;
  return *this;
}

MachConfig MachConfig::emb_activation(std::string activation) {
  _emb_activation = std::move(activation);
  return *this;
}

MachConfig MachConfig::output_activation(std::string activation) {
  _output_activation = std::move(activation);
  return *this;
}

MachConfig MachConfig::n_hashes(uint64_t n_hashes) {
  _n_hashes = n_hashes;
  return *this;
}

MachConfig MachConfig::mach_sampling_threshold(float threshold) {
  _mach_sampling_threshold = threshold;
  return *this;
}

MachConfig MachConfig::num_buckets_to_eval(uint64_t n_buckets_to_eval) {
  _num_buckets_to_eval = n_buckets_to_eval;
  return *this;
}

MachConfig MachConfig::mach_memory_params(uint64_t max_memory_ids,
                                          uint64_t max_memory_samples_per_id) {
  _max_memory_ids = max_memory_ids;
  _max_memory_samples_per_id = max_memory_samples_per_id;
  return *this;
}

// The argument is a plain number, so this can replace the epoch but cannot empty the optional.
MachConfig MachConfig::freeze_hash_tables_epoch(uint32_t epoch) {
  _freeze_hash_tables_epoch = epoch;
  return *this;
}

MachConfig MachConfig::index_seed(uint32_t seed) {
  _index_seed = seed;
  return *this;
}

std::shared_ptr<MachRetriever> MachConfig::build() const {
  // Needs the complete retriever type, which the configuration's header only declares.
  return std::make_shared<MachRetriever>(*this);
}

}  // namespace kestrin::mach
