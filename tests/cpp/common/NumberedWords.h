#pragma once

#include <cstddef>
#include <string>

namespace kestrin::testing {

// "w<first> w<first + 1> ... w<last>": words that tell where they came from.
inline std::string numberedWords(size_t first, size_t last) {
  std::string text;
  for (size_t i = first; i <= last; i++) {
    text += (i > first ? " w" : "w") + std::to_string(i);
  }
  return text;
}

}  // namespace kestrin::testing
