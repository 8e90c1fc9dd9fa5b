#pragma once

#include <cstdint>
#include <vector>

namespace kestrin {

// The widest vector instruction set a kernel may use on this host. Wheels are
// built for any x86-64, so the wider kernels are chosen at run time.
enum class VectorIsa : uint8_t { kBaseline, kAvx2, kAvx512 };

// Checked once; safe to call before main (tables may be built from statics).
VectorIsa hostVectorIsa();

// The host's set and every narrower one, narrowest first: what tests compare.
std::vector<VectorIsa> supportedVectorIsas();

const char* vectorIsaName(VectorIsa isa);

}  // namespace kestrin
