#pragma once

#include <cstdint>
#include <string>

namespace kestrin::dataset {

// The UTC midnight of a "%Y-%m-%d" date in seconds since 1970-01-01, every
// year divisible by 4 counted as a leap year (exact from 1901 to 2099), as
// the history blocks key their records and windows. Refuses other text
// with parseTimestamp's message.
int64_t dateSeconds(const std::string& text);

}  // namespace kestrin::dataset
