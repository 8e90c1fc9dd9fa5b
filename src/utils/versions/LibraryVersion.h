#pragma once

#include <string>

namespace kestrin {

// The release and build tag of this library. Saved models carry it, and the
// saved-model check compares the part before the '+'.
extern const std::string libraryVersion;

}  // namespace kestrin
