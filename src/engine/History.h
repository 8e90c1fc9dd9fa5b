#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrin::vorn {

// The metric history of a trainer: every series by name, values in the
// order they were recorded.
using History = std::unordered_map<std::string, std::vector<float>>;
using HistoryPtr = std::shared_ptr<History>;

}  // namespace kestrin::vorn
