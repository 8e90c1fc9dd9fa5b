#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kestrin {

// The steps both edit distances share around their dynamic programming: the
// early exits, ordering, trimming of the common suffix and prefix, and the
// row loops of the full and the banded computation. A kernel (a friend)
// provides `reserve(n)`, its cost row `_rowCosts`, a `RowState` handed from
// row to row, holding `current`, and `row(span, i, jStart, jEnd, state)`.
struct EditDistanceSteps {
  // The two strings after ordering (first is the shorter) and trimming: only
  // first[start, start + len1) and second[start, start + len2) differ.
  struct Span {
    std::string_view first;
    std::string_view second;
    int32_t len1;
    int32_t len2;
    int32_t start;
  };

  static void order(std::string_view& string1, std::string_view& string2) {
    if (string1.size() > string2.size()) {
      std::swap(string1, string2);
    }
  }

  static Span trim(std::string_view shorter, std::string_view longer) {
    auto len1 = static_cast<int32_t>(shorter.size());
    auto len2 = static_cast<int32_t>(longer.size());
    while (len1 != 0 && shorter[len1 - 1] == longer[len2 - 1]) {
      len1--;
      len2--;
    }
    int32_t start = 0;
    while (start != len1 && shorter[start] == longer[start]) {
      start++;
    }
    return {shorter, longer, len1 - start, len2 - start, start};
  }

  // The whole-number limit of a positive bound, capped at the int32 range.
  static int32_t limit(double bound) {
    const double ceiling = std::ceil(bound);
    return ceiling < 2147483647.0 ? static_cast<int32_t>(ceiling) : 2147483647;
  }

  template <class Kernel>
  static double unbounded(Kernel& kernel, std::string_view string1, std::string_view string2) {
    if (string1.empty()) {
      return static_cast<double>(string2.size());
    }
    if (string2.empty()) {
      return static_cast<double>(string1.size());
    }
    order(string1, string2);
    const Span span = trim(string1, string2);
    if (span.len1 == 0) {
      return span.len2;
    }
    kernel.reserve(span.len2);
    return full(kernel, span);
  }

  template <class Kernel>
  static double bounded(Kernel& kernel, std::string_view string1, std::string_view string2,
                        double maxDistance) {
    if (string1.empty() || string2.empty()) {
      const auto length = static_cast<double>(string1.size() + string2.size());
      return length <= maxDistance || length == 0 ? length : -1;
    }
    if (maxDistance <= 0) {
      return string1 == string2 ? 0 : -1;
    }
    order(string1, string2);
    const int32_t max = limit(maxDistance);
    if (static_cast<int64_t>(string2.size() - string1.size()) > max) {
      return -1;
    }
    const Span span = trim(string1, string2);
    if (span.len1 == 0) {
      return span.len2 <= max ? span.len2 : -1;
    }
    kernel.reserve(span.len2);
    return max < span.len2 ? banded(kernel, span, max) : full(kernel, span);
  }

  template <class Kernel>
  static int32_t full(Kernel& kernel, const Span& span) {
    for (int32_t j = 0; j < span.len2; j++) {
      kernel._rowCosts[j] = j + 1;
    }
    typename Kernel::RowState state;
    for (int32_t i = 0; i < span.len1; i++) {
      kernel.row(span, i, 0, span.len2, state);
    }
    return state.current;
  }

  // Only used when 1 <= max < len2 and len2 - len1 <= max: visits the
  // diagonal band of cells that can stay within max, and gives up with -1
  // after the first row whose cell on the corner's diagonal exceeds it.
  template <class Kernel>
  static int32_t banded(Kernel& kernel, const Span& span, int32_t max) {
    for (int32_t j = 0; j < span.len2; j++) {
      kernel._rowCosts[j] = j < max ? j + 1 : max + 1;
    }
    const int32_t lengthDiff = span.len2 - span.len1;
    const int32_t startOffset = max - lengthDiff;
    int32_t jStart = 0;
    int32_t jEnd = max;
    typename Kernel::RowState state;
    for (int32_t i = 0; i < span.len1; i++) {
      if (i > startOffset) {
        jStart++;
      }
      if (jEnd < span.len2) {
        jEnd++;
      }
      kernel.row(span, i, jStart, jEnd, state);
      if (kernel._rowCosts[i + lengthDiff] > max) {
        return -1;
      }
    }
    return state.current <= max ? state.current : -1;
  }
};

}  // namespace kestrin
