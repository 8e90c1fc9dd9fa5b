#pragma once

#include <cstdint>

namespace kestrin::vorn {

// What making an object of class T inside a shared pointer allocates beyond
// the arrays it holds, for the memory checks that count what is made: the
// object and the pointer's control block (an op's default name fits in the
// object's own string).
template <class T>
constexpr uint64_t sharedObjectBytes() {
  return sizeof(T) + 64;
}

}  // namespace kestrin::vorn
