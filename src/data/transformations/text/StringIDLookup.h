#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Maps each string of a string value column, or with a delimiter each
// non-empty item of it (split by the CSV parser), to a dense id from the
// State's vocabulary under vocab_key, growing it as new strings appear. Every
// lookup that names the key shares the vocabulary; one created here is
// limited to max_vocab_size strings, which is also the output's dimension.
// Rows run in parallel, so new strings are numbered in row order only on one
// thread.
class StringIDLookup final : public Transformation {
 public:
  // Fails with std::invalid_argument for a max_vocab_size of 2^32 or more.
  StringIDLookup(std::string input_column, std::string output_column, std::string vocab_key,
                 std::optional<uint64_t> max_vocab_size, std::optional<char> delimiter);

  explicit StringIDLookup(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Each id is explained as "item '<item>' from " and the explanation of the
  // row's string; empty items count here, and new items join the vocabulary.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  StringIDLookup() = default;

  void validate() const;

  std::string _input_column;
  std::string _output_column;
  std::string _vocab_key;
  std::optional<uint64_t> _max_vocab_size;
  std::optional<char> _delimiter;
};

}  // namespace kestrin::data
