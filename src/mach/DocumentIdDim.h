#pragma once

#include <cstdint>

namespace kestrin::mach {

// The dimension of the retriever's document id columns: every unsigned
// 32-bit id but the largest is a valid document id.
inline constexpr uint32_t kIdDim = 4294967295U;

}  // namespace kestrin::mach
