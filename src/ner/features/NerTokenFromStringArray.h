#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Expands sentences into tokens: every token of every row of the source
// column becomes one row holding the token, the token after it and the one
// before it ("198" past either end of the sentence), and, with a target column
// and a tag-to-label map, the label of its tag. Only these columns come out.
//
// Its archive tree (type "ner_token_from_string_array") holds the column
// names and, when set, the map under "tag_to_label", so that a pipeline
// holding it loads back with Transformation::fromArchive.
class NerTokenFromStringArray final : public Transformation {
 public:
  static constexpr const char* kFillerToken = "198";

  NerTokenFromStringArray(std::string source_column, std::string token_column,
                          std::string token_next_column, std::string token_previous_column,
                          std::optional<std::string> target_column,
                          std::optional<std::unordered_map<std::string, uint32_t>> tag_to_label);

  // A tree without "target_column" or "tag_to_label" leaves that one unset.
  explicit NerTokenFromStringArray(const ar::Archive& archive);

  // A tag row shorter than its token row fails with the row view's
  // out-of-range error, a tag the map lacks with "String not found in label
  // map: <tag>"; when several rows fail the one stored last is rethrown.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  uint32_t labelOf(const std::string& tag) const;

  // One more than the largest label of the map.
  size_t labelDim() const;

  std::string _source_column;
  std::string _token_column;
  std::string _token_next_column;
  std::string _token_previous_column;
  std::optional<std::string> _target_column;
  std::optional<std::unordered_map<std::string, uint32_t>> _tag_to_label;
};

}  // namespace kestrin::data
