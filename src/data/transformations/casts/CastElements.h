#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The element rules of the string casts: how one text becomes one token,
// decimal or timestamp, and the error a failing row reports instead.
namespace kestrin::data {

template <class T>
struct CastElement;

template <>
struct CastElement<uint32_t> {
  static constexpr const char* kSuffix = "u32";
};

template <>
struct CastElement<float> {
  static constexpr const char* kSuffix = "f32";
};

template <>
struct CastElement<int64_t> {
  static constexpr const char* kSuffix = "i64";
};

template <>
struct CastElement<std::string> {
  static constexpr const char* kSuffix = "str";
};

// The leading base-10 integer of the text; fails outside [0, 2^32) with
// "Value '<text>' cannot be cast to type uint32.".
uint32_t parseToken(const std::string& text);

// The leading single-precision number of the text, as strtof reads it.
float parseDecimal(const std::string& text);

// Seconds from 1970-01-01 to midnight of the date the format reads from the
// text, counted as UTC in dataset::daysSinceEpoch's calendar; the time of day
// never contributes.
int64_t parseTimestampSeconds(const std::string& text, const std::string& format);

// "Invalid row '<row>' in column '<column>'. Cannot cast '<row>' to <label>",
// with no full stop: what every failing row of a cast reports.
std::invalid_argument castError(const std::string& row, const std::string& column,
                                const std::string& label);

}  // namespace kestrin::data
