// The entry point of one libFuzzer program; KESTRIN_FUZZ_TARGET names the
// harness body it drives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrin::fuzz::runTarget(KESTRIN_FUZZ_TARGET,
                           std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
