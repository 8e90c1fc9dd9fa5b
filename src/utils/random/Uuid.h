#pragma once

#include <cstdint>
#include <string>

namespace kestrin::uuid {

// 2·n random upper-case hexadecimal digits from a generator seeded once from
// the operating system's entropy source.
std::string getRandomHexString(uint32_t n);

// This process's 32-digit identifier, fixed at load.
extern const std::string instanceUuid;

}  // namespace kestrin::uuid
