#pragma once

#include <string>
#include <utility>
#include <vector>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Cuts each text of a string value column into its words at white space:
// the words go to output_column and their (start, end) spans, end exclusive,
// to output_column + "_offsets". Runs of white space and white space at the
// ends make no empty words.
class StringSplitOnWhiteSpace final : public Transformation {
 public:
  using Spans = std::vector<std::pair<size_t, size_t>>;

  // With as_unicode, texts are split at Unicode white space and spans count
  // code points; otherwise at the six ASCII white-space bytes, spans in bytes.
  StringSplitOnWhiteSpace(std::string input_column, std::string output_column, bool as_unicode);

  explicit StringSplitOnWhiteSpace(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  // Bytes 0x80 and above always belong to words.
  static std::pair<std::vector<std::string>, Spans> splitOnWhiteSpace(const std::string& text);

  // Tab, line feed, carriage return, space and the space separators are white
  // space; vertical tab and form feed are not. Invalid UTF-8 gives no words.
  static std::pair<std::vector<std::string>, Spans> splitOnUnicodeWhiteSpace(
      const std::string& text);

 private:
  std::string _input_column;
  std::string _output_column;
  bool _as_unicode;
};

}  // namespace kestrin::data
