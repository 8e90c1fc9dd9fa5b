/*
 * Computes the edit distance that also counts a swap of two neighbouring characters as one step,
 * serving as the kernel that EditDistanceSteps calls after trimming. The table is kept as one
 * rolling row in _rowCosts, with _diagonalCosts remembering costs from one row further back for
 * swaps. Both arrays are reused between calls, so an instance serves one computation at a time.
 */
#include "text/spelling/DamerauOSA.h"

#include <algorithm>

namespace kestrin {

double DamerauOSA::distance(std::string_view string1, std::string_view string2) {
  return EditDistanceSteps::unbounded(*this, string1, string2);
}

double DamerauOSA::distance(std::string_view string1, std::string_view string2,
                            double maxDistance) {
  return EditDistanceSteps::bounded(*this, string1, string2, maxDistance);
}

void DamerauOSA::reserve(int32_t length) {
  if (_rowCosts.size() < static_cast<size_t>(length)) {
    _rowCosts.assign(length, 0);
    _diagonalCosts.assign(length, 0);
  }
}

int32_t DamerauOSA::full(const Span& span) {
  for (int32_t j = 0; j < span.len2; j++) {
    _rowCosts[j] = j + 1;
  }
  RowState state;
  for (int32_t i = 0; i < span.len1; i++) {
    row(span, i, 0, span.len2, state);
  }
  return state.current;
}

int32_t DamerauOSA::banded(const Span& span, int32_t max) {
  for (int32_t j = 0; j < span.len2; j++) {
    // max + 1 marks cells beyond the limit, so they never look reachable.
    _rowCosts[j] = j < max ? j + 1 : max + 1;
  }
  const int32_t lengthDiff = span.len2 - span.len1;
  const int32_t startOffset = max - lengthDiff;
  int32_t jStart = 0;
  int32_t jEnd = max;
  RowState state;
  for (int32_t i = 0; i < span.len1; i++) {
    // The band slides right with the rows. With lengths 5 and 6 and max 2, the rows cover [0,3),
    // [0,4), [1,5), [2,6) and [3,6).
    if (i > startOffset) {
      jStart++;
    }
    if (jEnd < span.len2) {
      jEnd++;
    }
    row(span, i, jStart, jEnd, state);
    if (_rowCosts[i + lengthDiff] > max) {
      return -1;
    }
  }
  return state.current <= max ? state.current : -1;
}

void DamerauOSA::row(const Span& span, int32_t i, int32_t jStart, int32_t jEnd, RowState& state) {
  const char prevChar1 = state.char1;
  const char char1 = span.first[span.start + i];
  state.char1 = char1;
  int32_t diagonal = i;
  int32_t above = i;
  char char2 = ' ';
  int32_t nextTransposition = 0;
  for (int32_t j = jStart; j < jEnd; j++) {
    const int32_t transposition = nextTransposition;
    nextTransposition = _diagonalCosts[j];
    _diagonalCosts[j] = diagonal;
    const int32_t left = _rowCosts[j];
    const char prevChar2 = char2;
    char2 = span.second[span.start + j];
    int32_t current;
    if (char1 == char2) {
      current = diagonal;
    } else {
      current = std::min({diagonal, above, left}) + 1;
      // For "ab" and "ba" the last cell would cost 2, but the cost before both characters is 0, so
      // the swap gives 1.
      if (i != 0 && j != 0 && char1 == prevChar2 && prevChar1 == char2 &&
          transposition + 1 < current) {
        current = transposition + 1;
      }
    }
    _rowCosts[j] = current;
    above = current;
    diagonal = left;
    state.current = current;
  }
}

}  // namespace kestrin
