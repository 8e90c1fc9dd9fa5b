#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// The interpreter is compatible when its version string starts with the
// version the module was built for, followed by a non-digit or nothing
// (so "3.11.2" matches "3.11" but "3.110" does not). Returns the ImportError
// text on a mismatch.
std::optional<std::string> interpreterVersionMismatch(std::string_view built_for,
                                                      std::string_view interpreter_version);

}  // namespace kestrin
