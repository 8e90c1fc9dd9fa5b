#pragma once

#include <cstdint>

namespace kestrin {

// How many suggestions a single-word lookup returns.
enum class SpellVerbosity : int32_t {
  // The nearest word, the most frequent among equally near ones.
  Top = 0,
  // Every word at the smallest distance found.
  Closest = 1,
  // Every word within the limit.
  All = 2,
};

// The enumerator's name.
inline const char* verbosityName(SpellVerbosity verbosity) {
  switch (verbosity) {
    case SpellVerbosity::Top:
      return "Top";
    case SpellVerbosity::Closest:
      return "Closest";
    case SpellVerbosity::All:
      return "All";
  }
  return "?";
}

}  // namespace kestrin
