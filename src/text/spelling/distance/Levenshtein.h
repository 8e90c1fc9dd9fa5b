#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/spelling/distance/EditDistanceSteps.h"
#include "text/spelling/distance/IDistance.h"
#include "text/spelling/distance/ISimilarity.h"

namespace kestrin {

// Levenshtein distance over bytes (insertions, deletions, substitutions) and
// the similarity 1 - distance / longer length. The one cost row is kept
// between calls and only grows, so one object must not serve two threads.
class Levenshtein : public IDistance, public ISimilarity {
 public:
  double distance(std::string_view string1, std::string_view string2) override;
  double distance(std::string_view string1, std::string_view string2, double maxDistance) override;

  double similarity(std::string_view string1, std::string_view string2) override;
  // Throws std::invalid_argument "minSimilarity must be in range 0 to 1.0"
  // for a minimum outside [0, 1].
  double similarity(std::string_view string1, std::string_view string2,
                    double minSimilarity) override;

 private:
  friend struct EditDistanceSteps;
  using Span = EditDistanceSteps::Span;

  struct RowState {
    int32_t current = 0;
  };

  void reserve(int32_t length);
  void row(const Span& span, int32_t i, int32_t jStart, int32_t jEnd, RowState& state);

  std::vector<int32_t> _rowCosts;
};

}  // namespace kestrin
