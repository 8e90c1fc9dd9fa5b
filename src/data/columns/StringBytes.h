#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// What std::string objects allocate beyond themselves, for memory checks that
// count copies before making them. A string keeps a few characters inline,
// in the object, and allocates nothing for them.
namespace kestrin::data::string_bytes {

inline uint64_t inlineChars() { return std::string().capacity(); }

// A string copy-constructed from `length` characters: room for them and the
// terminator.
inline uint64_t copied(uint64_t length) { return length > inlineChars() ? length + 1 : 0; }

// A string that had only its inline room and was assigned (or reserved)
// `length` characters: a string's first allocation takes at least twice its
// inline room.
inline uint64_t assigned(uint64_t length) {
  return length > inlineChars() ? std::max(length, 2 * inlineChars()) + 1 : 0;
}

// A string that grew to `length` characters by appending: each reallocation
// at most doubles the room, so the last one holds at most twice the length.
inline uint64_t appended(uint64_t length) {
  return length > inlineChars() ? std::max(2 * length, 2 * inlineChars()) + 1 : 0;
}

}  // namespace kestrin::data::string_bytes
