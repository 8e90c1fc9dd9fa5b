#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/spelling/distance/EditDistanceSteps.h"
#include "text/spelling/distance/IDistance.h"

namespace kestrin {

// Optimal-string-alignment distance over bytes: the Levenshtein edits plus
// the swap of two adjacent bytes, no substring being edited twice. Its two
// cost rows are kept between calls and only grow, so one object must not
// serve two threads.
class DamerauOSA : public IDistance {
 public:
  double distance(std::string_view string1, std::string_view string2) override;
  double distance(std::string_view string1, std::string_view string2, double maxDistance) override;

 private:
  friend struct EditDistanceSteps;
  using Span = EditDistanceSteps::Span;

  // What one row hands the next.
  struct RowState {
    int32_t current = 0;
    char char1 = ' ';
  };

  void reserve(int32_t length);
  void row(const Span& span, int32_t i, int32_t jStart, int32_t jEnd, RowState& state);

  std::vector<int32_t> _rowCosts;
  std::vector<int32_t> _diagonalCosts;
};

}  // namespace kestrin
