#include "automl/types/TokenTagsDataType.h"

#include <stdexcept>
#include <utility>

namespace kestrin::automl {
namespace {

// Only the space itself: tabs and other blanks are allowed in a tag.
void checkNoSpace(const std::string& tag) {
  if (tag.find(' ') != std::string::npos) {
    throw std::invalid_argument("Tags with spaces are not allowed. Found tag: '" + tag + "'");
  }
}

}  // namespace

TokenTagsDataType::TokenTagsDataType(std::vector<TokenTag> tags, std::string default_tag)
    : _tags(std::move(tags)), _default_tag(std::move(default_tag)) {
  checkNoSpace(_default_tag);
  for (const TokenTag& tag : _tags) {
    checkNoSpace(tagName(tag));
  }
}

std::string TokenTagsDataType::tagName(const TokenTag& tag) {
  if (const auto* name = std::get_if<std::string>(&tag)) {
    return *name;
  }
  return std::get<data::ner::NerLearnedTag>(tag).tag();
}

}  // namespace kestrin::automl
