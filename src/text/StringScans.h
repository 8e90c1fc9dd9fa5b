#pragma once

#include <utf8proc.h>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::text::detail {

// The maximal runs of characters that are not delimiters; delimiters at the
// ends or in a row yield no empty tokens.
template <class CharT, class IsDelimiter>
std::vector<std::basic_string<CharT>> splitWhere(std::basic_string_view<CharT> text,
                                                 IsDelimiter isDelimiter) {
  std::vector<std::basic_string<CharT>> tokens;
  size_t start = 0;
  bool in_token = false;
  for (size_t i = 0; i < text.size(); i++) {
    if (isDelimiter(text[i])) {
      if (in_token) {
        tokens.emplace_back(text.substr(start, i - start));
        in_token = false;
      }
    } else if (!in_token) {
      start = i;
      in_token = true;
    }
  }
  if (in_token) {
    tokens.emplace_back(text.substr(start));
  }
  return tokens;
}

// Calls visit(code_point, byte_position, byte_length) for each code point in
// order; stops and returns false at the first invalid sequence.
template <class Visit>
bool forEachCodePoint(std::string_view utf8, Visit visit) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  size_t position = 0;
  while (position < utf8.size()) {
    utf8proc_int32_t code_point;
    utf8proc_ssize_t length = utf8proc_iterate(
        bytes + position, static_cast<utf8proc_ssize_t>(utf8.size() - position), &code_point);
    if (length < 0) {
      return false;
    }
    visit(code_point, position, static_cast<size_t>(length));
    position += static_cast<size_t>(length);
  }
  return true;
}

// The longest middle part whose first and last characters are not in the set.
template <class CharT>
std::basic_string<CharT> stripSet(const std::basic_string<CharT>& text,
                                  const std::basic_string<CharT>& set) {
  size_t first = text.find_first_not_of(set);
  if (first == std::basic_string<CharT>::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace kestrin::text::detail
