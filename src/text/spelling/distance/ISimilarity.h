#pragma once

#include <string_view>

namespace kestrin {

// A similarity in [0, 1] over bytes; the bounded form gives -1 below the
// minimum.
class ISimilarity {
 public:
  virtual double similarity(std::string_view string1, std::string_view string2) = 0;
  virtual double similarity(std::string_view string1, std::string_view string2,
                            double minSimilarity) = 0;
  virtual ~ISimilarity() = default;
};

}  // namespace kestrin
