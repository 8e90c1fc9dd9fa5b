#pragma once

#include <cstdint>

namespace kestrin::util {

// The most bytes one allocation can be given on this machine now: the least
// of its physical memory, the memory and swap it reports available, and what
// the process's address-space limit, where one is set, leaves beside what it
// maps already. Sources that cannot be read are left out.
uint64_t machineMemoryBytes();

}  // namespace kestrin::util
