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

}  // namespace kestrin
