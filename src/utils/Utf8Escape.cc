/*
 * Copies text one UTF-8 sequence at a time and writes each byte that starts no well-formed
 * sequence as a four-character escape. Both public functions share one loop and differ only in
 * whether ASCII control bytes are escaped too. Reads are bounded by the view's size, so the text
 * needs no terminating NUL.
 */
#include "utils/Utf8Escape.h"

#include <cstddef>
#include <cstdint>

namespace kestrin::util {

namespace {

// The length of the well-formed sequence starting at `at`, or 0. The ranges
// of the second byte exclude overlong forms, surrogates and code points past
// U+10FFFF, as a strict decoder does.
size_t sequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  auto continuation = [&](size_t i, uint8_t low = 0x80, uint8_t high = 0xBF) {
    return at + i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  uint8_t lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  // Reached by leads 0x80 to 0xC1 and 0xF5 to 0xFF, which start no well-formed sequence.
  return 0;
}

bool isAsciiControl(char byte) {
  auto value = static_cast<uint8_t>(byte);
  return value < 0x20 || value == 0x7F;
}

std::string escapeBytes(std::string_view text, bool controls) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // A control byte is a valid one-byte sequence, so it must be caught before the length is asked
    // for.
    size_t length = controls && isAsciiControl(text[at]) ? 0 : sequenceLength(text, at);
    if (length > 0) {
      escaped.append(text, at, length);
      at += length;
    } else {
      // Only one byte is consumed, so the scan resumes at the very next one: E2 82 41 becomes
      // "\xE2\x82A", keeping the letter.
      auto value = static_cast<uint8_t>(text[at++]);
      escaped += "\\x";
      escaped += kHex[value >> 4];
      escaped += kHex[value & 0xF];
    }
  }
  return escaped;
}

}  // namespace

std::string escapeInvalidUtf8(std::string_view text) {
  return escapeBytes(text, /* controls= */ false);
}

std::string escapeStoredText(std::string_view text) {
  return escapeBytes(text, /* controls= */ true);
}

}  // namespace kestrin::util
