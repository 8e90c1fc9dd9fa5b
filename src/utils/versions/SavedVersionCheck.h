#pragma once

#include <cstdint>
#include <string>

namespace kestrin::versions {

// Refuses a saved file whose format number differs from the one this build
// reads, naming both library releases (build tags after '+' dropped).
void checkVersion(uint32_t found_version, uint32_t expected_version,
                  const std::string& saved_version, const std::string& current_version);

}  // namespace kestrin::versions
