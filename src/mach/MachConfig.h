/*
 * Holds the options as plain values, most with a default, until `build` passes the whole object to
 * the retriever's constructor. An option that was not set keeps the default written beside its
 * field, while the two column names start empty and can be told apart from names that were set.
 * Copies share nothing, so a configuration can be varied and built again without affecting earlier
 * copies.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::mach {

// A declaration is enough for the shared pointer that `build` returns. The retriever's header
// declares this class in the same way, so neither header includes the other.
class MachRetriever;

// The options of a MACH retriever. Every setter changes this configuration
// and returns a copy of the whole, so that calls chain; nothing is checked
// until `build`. Each option is read back by the overload of its setter
// without arguments.
class MachConfig {
 public:
  MachConfig() = default;

  MachConfig text_col(std::string col);
  MachConfig id_col(std::string col);
  MachConfig tokenizer(std::string tokenizer);
  MachConfig contextual_encoding(std::string encoding);
  MachConfig lowercase(bool lowercase);
  MachConfig text_feature_dim(uint64_t text_feature_dim);
  MachConfig emb_dim(uint64_t emb_dim);
  MachConfig n_buckets(uint64_t n_buckets);
  MachConfig emb_bias(bool bias);
  MachConfig output_bias(bool bias);
  MachConfig emb_activation(std::string activation);
  MachConfig output_activation(std::string activation);
  MachConfig n_hashes(uint64_t n_hashes);
  MachConfig mach_sampling_threshold(float threshold);
  MachConfig num_buckets_to_eval(uint64_t n_buckets_to_eval);
  // Sets both limits in one call; to change one of them, pass the other's current value again.
  MachConfig mach_memory_params(uint64_t max_memory_ids, uint64_t max_memory_samples_per_id);
  MachConfig freeze_hash_tables_epoch(uint32_t epoch);
  MachConfig index_seed(uint32_t seed);

  // The getters of strings and optionals return references into this object. Setters return
  // temporaries, so a reference read from the end of a chain dangles after that statement; keep
  // the configuration in a variable or copy the value.
  const std::optional<std::string>& text_col() const { return _text_col; }
  const std::optional<std::string>& id_col() const { return _id_col; }
  const std::string& tokenizer() const { return _tokenizer; }
  const std::string& contextual_encoding() const { return _contextual_encoding; }
  bool lowercase() const { return _lowercase; }
  uint64_t text_feature_dim() const { return _text_feature_dim; }
  uint64_t emb_dim() const { return _emb_dim; }
  uint64_t n_buckets() const { return _n_buckets; }
  bool emb_bias() const { return _emb_bias; }
  bool output_bias() const { return _output_bias; }
  const std::string& emb_activation() const { return _emb_activation; }
  const std::string& output_activation() const { return _output_activation; }
  uint64_t n_hashes() const { return _n_hashes; }
  float mach_sampling_threshold() const { return _mach_sampling_threshold; }
  uint64_t num_buckets_to_eval() const { return _num_buckets_to_eval; }
  uint64_t max_memory_ids() const { return _max_memory_ids; }
  uint64_t max_memory_samples_per_id() const { return _max_memory_samples_per_id; }
  const std::optional<uint32_t>& freeze_hash_tables_epoch() const {
    return _freeze_hash_tables_epoch;
  }
  uint32_t index_seed() const { return _index_seed; }

  // A new retriever with its own state and model; this configuration is
  // left as it is.
  std::shared_ptr<MachRetriever> build() const;

 private:
  // The column names have no default: they stay empty until their setters run, and the getters
  // return the optional itself so that a reader can see this.
  std::optional<std::string> _text_col;
  std::optional<std::string> _id_col;
  std::string _tokenizer = "char-4";
  std::string _contextual_encoding = "local";
  bool _lowercase = true;
  uint64_t _text_feature_dim = 100000;
  uint64_t _emb_dim = 512;
  uint64_t _n_buckets = 50000;
  bool _emb_bias = false;
  bool _output_bias = false;
  std::string _emb_activation = "relu";
  std::string _output_activation = "softmax";
  uint64_t _n_hashes = 7;
  float _mach_sampling_threshold = 0.01F;
  uint64_t _num_buckets_to_eval = 25;
  uint64_t _max_memory_ids = 1000;
  uint64_t _max_memory_samples_per_id = 10;
  uint32_t _index_seed = 341;
  // Starts with a value, and the setter can only store another one, so a configuration made
  // through this class always holds an epoch here.
  std::optional<uint32_t> _freeze_hash_tables_epoch = 1;
};

}  // namespace kestrin::mach
