#pragma once

#include <stdexcept>
#include <string>

namespace kestrin::exceptions {

// Thrown for an operation an interface declares but the class at hand does
// not provide; the fixed prefix makes such failures recognisable anywhere.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& detail)
      : std::logic_error("Function not yet implemented: " + detail) {}
};

}  // namespace kestrin::exceptions
