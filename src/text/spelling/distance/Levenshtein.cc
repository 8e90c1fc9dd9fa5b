/*
 * Distance goes entirely through the shared steps, while similarity runs the same ordering,
 * trimming and row loops itself, because it needs the longer length from before the trim. The
 * bounded form first turns the minimum similarity into a largest allowed distance. reserve has to
 * come before the row loops, which write _rowCosts without growing it.
 */
#include "text/spelling/distance/Levenshtein.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin {

double Levenshtein::distance(std::string_view string1, std::string_view string2) {
  return EditDistanceSteps::unbounded(*this, string1, string2);
}

double Levenshtein::distance(std::string_view string1, std::string_view string2,
                             double maxDistance) {
  return EditDistanceSteps::bounded(*this, string1, string2, maxDistance);
}

double Levenshtein::similarity(std::string_view string1, std::string_view string2) {
  if (string1.empty()) {
    return string2.empty() ? 1.0 : 0.0;
  }
  if (string2.empty()) {
    return 0.0;
  }
  EditDistanceSteps::order(string1, string2);
  const auto longer = static_cast<double>(string2.size());
  const Span span = EditDistanceSteps::trim(string1, string2);
  // If trimming uses up the shorter string, what is left of the longer one is pure insertions, so
  // its length is already the distance.
  int32_t distance = span.len2;
  if (span.len1 != 0) {
    reserve(span.len2);
    distance = EditDistanceSteps::full(*this, span);
  }
  // "kitten" and "sitting" are 3 edits apart and the longer has 7 bytes, giving 1 - 3/7, about
  // 0.57.
  return 1.0 - distance / longer;
}

double Levenshtein::similarity(std::string_view string1, std::string_view string2,
                               double minSimilarity) {
  // Written so that NaN fails too: it would reach the integer limit below.
  if (!(minSimilarity >= 0 && minSimilarity <= 1)) {
    throw std::invalid_argument("minSimilarity must be in range 0 to 1.0");
  }
  if (string1.empty() || string2.empty()) {
    return string1.empty() && string2.empty() ? 1.0 : 0.0;
  }
  EditDistanceSteps::order(string1, string2);
  const auto longer = static_cast<int32_t>(string2.size());
  // The small addend makes up for rounding: with length 10 and minimum 0.9 the product comes out
  // just below 1 and would be cut to 0.
  const auto max = static_cast<int32_t>(longer * (1 - minSimilarity) + 0.0000000001);
  if (longer - static_cast<int32_t>(string1.size()) > max) {
    return -1.0;
  }
  // The banded loop needs a limit of at least 1, so a limit of 0 is settled by plain equality.
  if (max == 0) {
    return string1 == string2 ? 1.0 : -1.0;
  }
  const Span span = EditDistanceSteps::trim(string1, string2);
  int32_t distance = span.len2;
  if (span.len1 != 0) {
    reserve(span.len2);
    distance = max < span.len2 ? EditDistanceSteps::banded(*this, span, max)
                               : EditDistanceSteps::full(*this, span);
  }
  return distance == -1 ? -1.0 : 1.0 - static_cast<double>(distance) / longer;
}

void Levenshtein::reserve(int32_t length) {
  if (_rowCosts.size() < static_cast<size_t>(length)) {
    _rowCosts.assign(length, 0);
  }
}

void Levenshtein::row(const Span& span, int32_t i, int32_t jStart, int32_t jEnd, RowState& state) {
  const char char1 = span.first[span.start + i];
  int32_t diagonal = i;
  int32_t above = i;
  for (int32_t j = jStart; j < jEnd; j++) {
    // Until it is overwritten below, this slot holds the previous row's cost, which then serves as
    // the next column's diagonal.
    const int32_t left = _rowCosts[j];
    const int32_t current =
        span.second[span.start + j] == char1 ? diagonal : std::min({diagonal, above, left}) + 1;
    _rowCosts[j] = current;
    above = current;
    diagonal = left;
    state.current = current;
  }
}

}  // namespace kestrin
