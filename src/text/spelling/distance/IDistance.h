#pragma once

#include <string_view>

namespace kestrin {

// An edit distance over bytes. The bounded form gives -1 once the distance
// is known to exceed the limit, which is what lookups need.
class IDistance {
 public:
  virtual double distance(std::string_view string1, std::string_view string2) = 0;
  virtual double distance(std::string_view string1, std::string_view string2,
                          double maxDistance) = 0;
  virtual ~IDistance() = default;
};

}  // namespace kestrin
