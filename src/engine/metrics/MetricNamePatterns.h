#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

// The name patterns and number readers both metric families parse their
// metric names with.
namespace kestrin::vorn::metrics {

// "precision@k" and "recall@k" with k a positive integer without leading
// zeros.
const std::regex& precisionAtKPattern();
const std::regex& recallAtKPattern();

// The same over a MACH output's buckets: "hash_precision@k", "hash_recall@k".
const std::regex& hashPrecisionAtKPattern();
const std::regex& hashRecallAtKPattern();

// The k of a name that `pattern` matches as a whole, read after `prefix`;
// empty when the name does not match or k does not fit in 32 bits.
std::optional<uint32_t> matchK(const std::string& name, const std::regex& pattern,
                               const std::string& prefix);

// The decimal number at the start of `text`, 0 when there is none; the
// rest is ignored. Independent of the C locale.
float leadingFloat(std::string_view text);

}  // namespace kestrin::vorn::metrics
