#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin::util {

// The number at the start of `text`, read as strtof reads it in the "C"
// locale whatever the process's locale: white space skipped, an optional
// sign, decimal or hexadecimal digits with an optional exponent, or inf,
// infinity or nan in any letter case; whatever follows is ignored. Nothing
// when no number starts there or when its value lies outside the float range.
std::optional<float> parseFloatPrefix(const std::string& text);

// The same read at `text` (NUL-terminated), setting `end` just past the
// number, or to `text` when none starts there.
std::optional<float> parseFloatPrefix(const char* text, const char*& end);

// The same number with strtof's value where it lies outside the float range:
// infinity beyond it, 0 or a subnormal below it. Nothing only when no number
// starts the text.
std::optional<float> readFloatPrefix(const std::string& text);

// The same read at `text` (NUL-terminated), setting `end` just past the
// number, or to `text` when none starts there.
std::optional<float> readFloatPrefix(const char* text, const char*& end);

// The base-10 integer at the start of `text`, read as strtoll reads it in the
// "C" locale: white space skipped, an optional sign, then the digits up to the
// first other character. Nothing when no digit starts there or when the value
// lies outside the signed 64-bit range.
std::optional<int64_t> parseIntegerPrefix(const std::string& text);

// The same integer, failing as std::stoll does: without digits
// std::invalid_argument "stoll: no conversion", beyond the 64-bit range
// std::out_of_range "stoll: out of range" (the reference platform's texts).
int64_t parseInt64Prefix(const std::string& text);

// The same integer, failing as std::stoi does: "stoi: no conversion" without
// digits, "stoi: out of range" beyond the signed 32-bit range.
int32_t parseInt32Prefix(const std::string& text);

// The base-10 integer at the start of `text`, read as strtoul reads it in the
// "C" locale on a 64-bit platform: white space skipped, an optional sign (a
// minus negating the value modulo 2^64), then the digits; 0 when no digit
// starts it, 2^64 - 1 when the value lies beyond 64 bits.
uint64_t parseUnsignedPrefix(const std::string& text);

// The same read at `text` (NUL-terminated), setting `end` just past the
// digits, or to `text` (value 0) when no digit starts there.
uint64_t parseUnsignedPrefix(const char* text, const char*& end);

}  // namespace kestrin::util
