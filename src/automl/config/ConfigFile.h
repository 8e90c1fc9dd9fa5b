#pragma once

#include <string>

namespace kestrin::automl::config {

// A model-configuration file is its JSON text XOR-ed byte by byte with a
// fixed table. The table is an encoding kept so that files exchange with
// other builds that use it; it protects nothing.
std::string scrambleConfig(std::string text);

// The JSON text of the model-configuration file at `path`; the file
// opener's error when it cannot be read.
std::string readConfig(const std::string& path);

}  // namespace kestrin::automl::config
