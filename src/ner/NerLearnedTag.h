#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ner/NerTag.h"

namespace kestrin::data::ner {

// Which tokens may carry a learned tag. Any value other than All and Int
// (an archive may hold one) checks as Alpha.
enum class NerSupportedType : uint32_t { All = 0, Int = 1, Alpha = 2 };

// A tag the token classifier predicts. An occurrence keeps the tag only when
// each token fits `supported_type` and has no length of `invalid_sizes`, the
// run of tagged tokens is at least `consecutive_tags_required` long, and the
// space-joined run matches `validation_pattern` as a whole.
class NerLearnedTag final : public NerTag {
 public:
  static constexpr uint32_t kArchiveType = 0;

  // Whether a space-joined run matches the validation pattern as a whole.
  using Validator = std::function<bool(const std::string&)>;

  // Fails with std::regex_error for a pattern that is not ECMAScript or holds
  // a back-reference, and with std::invalid_argument for one longer than 4096
  // bytes.
  NerLearnedTag(std::string name, NerSupportedType supported_type,
                uint32_t consecutive_tags_required, std::unordered_set<char> special_characters,
                std::unordered_set<uint32_t> invalid_sizes,
                std::optional<std::string> validation_pattern);

  // "int" and "alpha" name Int and Alpha; any other text is All.
  NerLearnedTag(std::string name, const std::string& supported_type,
                uint32_t consecutive_tags_required, std::unordered_set<char> special_characters,
                std::unordered_set<uint32_t> invalid_sizes,
                std::optional<std::string> validation_pattern);

  explicit NerLearnedTag(std::string name);

  explicit NerLearnedTag(const ar::Archive& archive);

  // Fails with std::invalid_argument "Size of tags and tokens should be the
  // same." before touching anything when the lengths differ.
  void processTags(SentenceCandidates& candidates,
                   const std::vector<std::string>& tokens) const final;

  std::string tag() const final { return _name; }

  ar::ArchivePtr toArchive() const final;

  NerSupportedType supportedType() const { return _supported_type; }
  uint32_t consecutiveTagsRequired() const { return _consecutive_tags_required; }
  const std::unordered_set<char>& specialCharacters() const { return _special_characters; }
  const std::unordered_set<uint32_t>& invalidSizes() const { return _invalid_sizes; }
  const std::optional<std::string>& validationPattern() const { return _validation_pattern; }

 private:
  void checkTokenTypes(SentenceCandidates& candidates,
                       const std::vector<std::string>& tokens) const;
  void checkTagRuns(SentenceCandidates& candidates, const std::vector<std::string>& tokens) const;
  bool tokenFits(const std::string& token) const;

  std::string _name;
  NerSupportedType _supported_type;
  uint32_t _consecutive_tags_required;
  std::unordered_set<char> _special_characters;
  std::unordered_set<uint32_t> _invalid_sizes;
  std::optional<std::string> _validation_pattern;
  Validator _validator;
};

}  // namespace kestrin::data::ner
