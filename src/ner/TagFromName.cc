/*
 * Maps an entity name to a learned tag, with preset checks for three names that must match
 * exactly, including case.
 */
#include "ner/TagFromName.h"

#include "ner/NerLearnedTag.h"
#include "ner/SsnShape.h"

namespace kestrin::data::ner {

NerTagPtr getLearnedTagFromName(const std::string& name) {
  if (name == "SSN") {
    // The sizes apply to single tokens: "123-45-6789" has 11 bytes and passes as a run of one,
    // while a tagged token of 1, 6 or 8 bytes loses the tag.
    return std::make_shared<NerLearnedTag>(name, NerSupportedType::Int, 1,
                                           std::unordered_set<char>{},
                                           std::unordered_set<uint32_t>{1, 6, 8}, kSsnPattern);
  }
  if (name == "NAME") {
    return std::make_shared<NerLearnedTag>(name, NerSupportedType::Alpha, 2,
                                           std::unordered_set<char>{},
                                           std::unordered_set<uint32_t>{}, std::nullopt);
  }
  if (name == "LOCATION") {
    return std::make_shared<NerLearnedTag>(name, NerSupportedType::All, 3,
                                           std::unordered_set<char>{},
                                           std::unordered_set<uint32_t>{}, std::nullopt);
  }
  return std::make_shared<NerLearnedTag>(name);
}

}  // namespace kestrin::data::ner
