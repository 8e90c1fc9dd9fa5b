#pragma once

#include <string>

#include "ner/NerTag.h"

namespace kestrin::data::ner {

// The learned tag for an entity name: "SSN", "NAME" and "LOCATION" carry
// built-in checks, any other name (the empty one too) none.
NerTagPtr getLearnedTagFromName(const std::string& name);

}  // namespace kestrin::data::ner
