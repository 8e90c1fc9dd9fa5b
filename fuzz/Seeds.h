#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrin::fuzz {

// Valid inputs of every harness, made with the project's own savers, in the
// framing the harness expects (form and class bytes first where it has
// them). They seed fuzzing, and every one must load.
std::map<std::string, std::vector<std::string>> validInputs();

}  // namespace kestrin::fuzz
