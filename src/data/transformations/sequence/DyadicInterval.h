#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Next-token samples whose features are windows of lengths 1, 2, 4, ...,
// 2^(n - 1). Each sequence (after its optional context, whose tokens are
// features only) is cut into blocks of 2^(n - 1) + 1 tokens; every position
// after a block's first token is a target, featured by the tokens just before
// it ("from_end") and, when bidirectional, by the block's first tokens
// ("from_start"), each window cut at the block start. Columns are named
// <prefix>from_end_<length> and <prefix>from_start_<length>.
class DyadicInterval final : public Transformation {
 public:
  // Fails with std::invalid_argument unless 1 <= n_intervals <= 64.
  DyadicInterval(std::string input_column, std::optional<std::string> context_column,
                 std::optional<std::string> prompt_column, std::string output_interval_prefix,
                 std::string target_column, uint64_t n_intervals, bool is_bidirectional);

  explicit DyadicInterval(const ar::Archive& archive);

  // The training samples alone: the window columns, the targets and, with a
  // prompt column, each sample's prompt row under the prompt's own name.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // The windows of each whole row, from its end and (when bidirectional) its
  // start, added to the columns; no blocks, targets, context or prompt.
  ColumnMap inferenceFeaturization(ColumnMap columns) const;

  ar::ArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _input_column; }
  const std::optional<std::string>& contextColumn() const { return _context_column; }
  const std::optional<std::string>& promptColumn() const { return _prompt_column; }
  const std::string& targetColumn() const { return _target_column; }
  uint64_t nIntervals() const { return _n_intervals; }
  bool isBidirectional() const { return _is_bidirectional; }

  // The body its owner writes directly; the class has no registered name.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

  // Only the target of binary loading by the owner.
  DyadicInterval() = default;

 private:
  struct Windows;

  void validate() const;

  uint64_t blockLength() const { return (uint64_t(1) << (_n_intervals - 1)) + 1; }

  // Window length i: 2^i.
  std::string columnName(const std::string& side, uint64_t interval) const;

  size_t sampleCount(size_t input_length, size_t context_length) const;

  ColumnMap windowColumns(Windows&& windows, std::optional<size_t> dim) const;

  std::string _input_column;
  std::optional<std::string> _context_column;
  std::optional<std::string> _prompt_column;
  std::string _output_interval_prefix;
  std::string _target_column;
  bool _is_bidirectional = false;
  uint64_t _n_intervals = 0;
};

}  // namespace kestrin::data
