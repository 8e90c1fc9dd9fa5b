#pragma once

#include <string>

namespace kestrin::automl::pax {

// Announces on standard output, flushed, a backend newly built from column
// types: "Initialized a Paxmodel for <task>".
void printInitialization(const std::string& task);

}  // namespace kestrin::automl::pax
