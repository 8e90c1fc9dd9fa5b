#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kestrin {

// The steps both edit distances share around their dynamic programming: the
// early exits, ordering, trimming of the common suffix and prefix, and the
// choice between the full and the banded computation. A kernel provides
// `reserve(n)`, `full(span)` and `banded(span, max)`.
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
    return kernel.full(span);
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
    return max < span.len2 ? kernel.banded(span, max) : kernel.full(span);
  }
};

}  // namespace kestrin
