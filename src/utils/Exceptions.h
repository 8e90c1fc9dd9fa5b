#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrin::exceptions {

// Thrown for an operation an interface declares but the class at hand does
// not provide; the fixed prefix makes such failures recognisable anywhere.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& detail)
      : std::logic_error("Function not yet implemented: " + detail) {}
};

// Thrown, before allocating, for an array larger than the memory this machine
// can give: std::bad_alloc with a text naming what asked for it, which Python
// receives as MemoryError, as it does any failed allocation.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : _message(std::move(message)) {}
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

}  // namespace kestrin::exceptions
