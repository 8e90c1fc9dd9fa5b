#include "archive/Scramble.h"

#include <array>
#include <cstdint>

namespace kestrin::ar {

namespace {

// No entry is zero, so no byte of a stored string is left as it was.
constexpr std::array<uint8_t, 8> kScrambleTable = {0x5b, 0xc6, 0x2e, 0x97, 0x71, 0xe4, 0x0d, 0xa8};

}  // namespace

std::string scramble(std::string_view text) {
  std::string result(text);
  for (size_t i = 0; i < result.size(); i++) {
    result[i] = static_cast<char>(static_cast<uint8_t>(result[i]) ^
                                  kScrambleTable[i % kScrambleTable.size()]);
  }
  return result;
}

}  // namespace kestrin::ar
