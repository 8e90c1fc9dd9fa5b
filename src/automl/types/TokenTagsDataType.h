#pragma once

#include <string>
#include <variant>
#include <vector>

#include "automl/types/DataType.h"
#include "ner/NerLearnedTag.h"

namespace kestrin::automl {

// A tag of a token-tagging target: a bare name, or a learned tag that
// carries its own name and rules.
using TokenTag = std::variant<std::string, data::ner::NerLearnedTag>;

// The per-token tags of a token-tagging target. Has no binary form: saving
// one through a DataType pointer fails with cereal's unregistered-type error.
class TokenTagsDataType final : public DataType {
 public:
  // Refuses a default tag, then any tag, holding a space.
  TokenTagsDataType(std::vector<TokenTag> tags, std::string default_tag);

  std::string toString() const final { return R"({"type": "token tags"})"; }
  std::string typeName() const final { return "token_tags"; }

  const std::vector<TokenTag>& tags() const { return _tags; }
  const std::string& defaultTag() const { return _default_tag; }

  static std::string tagName(const TokenTag& tag);

 private:
  std::vector<TokenTag> _tags;
  std::string _default_tag;
};

}  // namespace kestrin::automl
