#include "ner/TagFromName.h"

#include "ner/NerLearnedTag.h"

namespace kestrin::data::ner {

namespace {

// Three digits, two and four, split by runs of "-", " " or ".".
const std::string kSsnPattern = R"(\b([0-9]{3})([- .]+)([0-9]{2})([- .]+)([0-9]{4})\b)";

}  // namespace

NerTagPtr getLearnedTagFromName(const std::string& name) {
  if (name == "SSN") {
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
