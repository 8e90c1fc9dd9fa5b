#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Writes each row's number of tokens, capped at max_tokens when given, as a
// token column of dimension max_tokens + 1 (no dimension without a cap).
class CountTokens final : public Transformation {
 public:
  // Fails with std::invalid_argument for a cap of 2^32 or more.
  CountTokens(std::string input_column, std::string output_column,
              std::optional<uint64_t> max_tokens);

  explicit CountTokens(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  std::string _input_column;
  std::string _output_column;
  std::optional<uint32_t> _max_tokens;
};

}  // namespace kestrin::data
