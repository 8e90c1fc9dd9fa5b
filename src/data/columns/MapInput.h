#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrin {

// One row given in memory: column name to text.
using MapInput = std::unordered_map<std::string, std::string>;

using MapInputBatch = std::vector<MapInput>;

}  // namespace kestrin
