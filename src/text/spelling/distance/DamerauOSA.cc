/*
 * Supplies the kernel that EditDistanceSteps drives: it sizes the cost rows through reserve, seeds
 * _rowCosts, then calls row for successive bytes of the shorter string. The calls must come in
 * that order, since each row reads the costs and the byte its predecessor left behind.
 */
#include "text/spelling/distance/DamerauOSA.h"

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
    // The value the previous row saved at j is the cost two rows up and one column back, which the
    // next column needs to price a swap.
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
      // For "ab" and "ba" plain edits make the last cell 2, while the swap gives 0 + 1 = 1.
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
