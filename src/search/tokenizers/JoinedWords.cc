#include "search/tokenizers/JoinedWords.h"

#include "utils/Ascii.h"

namespace kestrin::search {

namespace {

constexpr size_t kMaxJoinedMatchBytes = 6;

bool isWordByte(char c) { return ascii::isAlnum(c) || c == '_'; }

bool isSeparator(char c) { return c == '.' || c == '-' || c == '&' || c == '+'; }

size_t letterRunEnd(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && ascii::isAlpha(text[end])) {
    end++;
  }
  return end;
}

}  // namespace

// The letter runs are greedy and can only be followed by a separator or a
// boundary at their full length, so a match starting at a run's first letter
// is decided without backtracking; a start inside a run fails the leading
// boundary.
std::vector<std::string> joinedWords(std::string_view text) {
  std::vector<std::string> joined;
  size_t position = 0;
  while (position < text.size()) {
    bool at_boundary = position == 0 || !isWordByte(text[position - 1]);
    if (!ascii::isAlpha(text[position]) || !at_boundary) {
      position++;
      continue;
    }
    size_t first_end = letterRunEnd(text, position);
    if (first_end < text.size() && isSeparator(text[first_end])) {
      size_t second_start = first_end + 1;
      size_t second_end = letterRunEnd(text, second_start);
      bool ends_at_boundary = second_end == text.size() || !isWordByte(text[second_end]);
      if (second_end > second_start && ends_at_boundary) {
        if (second_end - position <= kMaxJoinedMatchBytes) {
          joined.push_back(std::string(text.substr(position, first_end - position)) +
                           std::string(text.substr(second_start, second_end - second_start)));
        }
        position = second_end;
        continue;
      }
    }
    position = first_end;
  }
  return joined;
}

}  // namespace kestrin::search
