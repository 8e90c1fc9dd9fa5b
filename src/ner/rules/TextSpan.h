#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrin::data::ner {

// A byte range of a text.
struct TextSpan {
  size_t start;
  size_t length;

  bool operator==(const TextSpan&) const = default;
};

// The leftmost non-overlapping matches of one fixed expression, each search
// starting where the previous match ended, as std::regex_iterator finds them
// with the default flags.
using MatchScanner = std::vector<TextSpan> (*)(const std::string& text);

}  // namespace kestrin::data::ner
