#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Unrolls each row's source and target sequences, of equal length m, into
// min(L, m + 1) rows: step k takes the first k source tokens as input and
// labels the k-th target token (or, at k = m, the end-of-sequence token V) in
// the label block of step min(k, L - 1), each block V + 1 labels wide. Every
// other column repeats its row once per step.
class Recurrence final : public Transformation {
 public:
  // Fails with std::invalid_argument when (V + 1) * L exceeds 2^32, where the
  // 32-bit labels would wrap.
  Recurrence(std::string source_input_column, std::string target_input_column,
             std::string source_output_column, std::string target_output_column,
             uint64_t target_vocab_size, uint64_t max_seq_len);

  explicit Recurrence(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  // Whether the label stands for the end of the sequence in its block.
  bool isEOS(uint32_t label) const;

  // The label of `token` at step `position`.
  uint32_t toLabel(uint32_t token, size_t position) const;

  // How many rows a sequence of `row_length` tokens unrolls into.
  size_t stepCount(size_t row_length) const;

  uint64_t targetVocabSize() const { return _target_vocab_size; }
  uint64_t maxSeqLen() const { return _max_seq_len; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  Recurrence() = default;

  void validate() const;

  void checkTargetDimension(const Column& target) const;

  std::string _source_input_column;
  std::string _target_input_column;
  std::string _source_output_column;
  std::string _target_output_column;
  uint64_t _target_vocab_size = 0;
  uint64_t _max_seq_len = 0;
};

}  // namespace kestrin::data
