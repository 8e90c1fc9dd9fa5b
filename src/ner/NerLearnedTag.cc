/*
 * Checks one learned tag's predictions over a sentence and replaces those that fail with the
 * outside tag. The token check runs before the run check, so a token demoted by the first splits a
 * run before the second measures it. Both look at and overwrite just the top candidate of a token.
 * The pattern is turned into a validator once, at construction; archives carry the pattern text,
 * from which the validator is built again on load.
 */
#include "ner/NerLearnedTag.h"

#include <regex>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "ner/NerUtils.h"
#include "ner/SsnShape.h"

namespace kestrin::data::ner {

namespace {

const std::string kOutsideTag = "O";

// Overwrites the best candidate and leaves the lower ones, so the old tag and its probability are
// lost. The list must not be empty; both callers make sure of that.
void demote(TokenCandidates& candidates) { candidates.front() = {kOutsideTag, 1.0F}; }

NerSupportedType supportedTypeFromText(const std::string& text) {
  if (text == "int") {
    return NerSupportedType::Int;
  }
  if (text == "alpha") {
    return NerSupportedType::Alpha;
  }
  return NerSupportedType::All;
}

// The regular-expression compiler recurses once per term, so a pattern of
// tens of kilobytes (from a crafted archive) would overflow the stack.
constexpr size_t kMaxPatternBytes = 4096;

// Polynomial matching runs without the backtracking matcher, whose recursion
// grows with the matched text (a long run of tagged tokens overflowed the
// stack) and whose time grows exponentially on patterns such as "(a*)*b". It
// refuses back-references, with std::regex_error. The SSN preset's pattern,
// whose separator runs still recursed per byte, has a scanner of its own.
NerLearnedTag::Validator compile(const std::optional<std::string>& pattern) {
  // The empty function tells checkTagRuns that there is no pattern to test.
  if (!pattern) {
    return nullptr;
  }
  if (pattern->size() > kMaxPatternBytes) {
    throw std::invalid_argument("Invalid parameter: validation_pattern must be at most " +
                                std::to_string(kMaxPatternBytes) + " bytes long.");
  }
  // Compared by exact text, so a pattern that differs by one byte goes through std::regex even if
  // it accepts the same strings.
  if (*pattern == kSsnPattern) {
    return isSsnShape;
  }
  std::regex regex(*pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
  // The closure owns the compiled regex, so a tag compiles its pattern once and each later call
  // only matches.
  return [regex = std::move(regex)](const std::string& occurrence) {
    return std::regex_match(occurrence, regex);
  };
}

}  // namespace

// The validator is built from the _validation_pattern member, because the parameter has already
// been moved from. This relies on the class declaring the pattern before the validator, as members
// are initialised in declaration order.
NerLearnedTag::NerLearnedTag(std::string name, NerSupportedType supported_type,
                             uint32_t consecutive_tags_required,
                             std::unordered_set<char> special_characters,
                             std::unordered_set<uint32_t> invalid_sizes,
                             std::optional<std::string> validation_pattern)
    : _name(std::move(name)),
      _supported_type(supported_type),
      _consecutive_tags_required(consecutive_tags_required),
      _special_characters(std::move(special_characters)),
      _invalid_sizes(std::move(invalid_sizes)),
      _validation_pattern(std::move(validation_pattern)),
      _validator(compile(_validation_pattern)) {}

NerLearnedTag::NerLearnedTag(std::string name, const std::string& supported_type,
                             uint32_t consecutive_tags_required,
                             std::unordered_set<char> special_characters,
                             std::unordered_set<uint32_t> invalid_sizes,
                             std::optional<std::string> validation_pattern)
    : NerLearnedTag(std::move(name), supportedTypeFromText(supported_type),
                    consecutive_tags_required, std::move(special_characters),
                    std::move(invalid_sizes), std::move(validation_pattern)) {}

// With type All, a run length of one and no pattern, both checks in processTags return at once, so
// such a tag demotes nothing.
NerLearnedTag::NerLearnedTag(std::string name)
    : NerLearnedTag(std::move(name), NerSupportedType::All, 1, {}, {}, std::nullopt) {}

// Goes through the main constructor, so an archived pattern meets the same length and syntax
// checks as a new one.
NerLearnedTag::NerLearnedTag(const ar::Archive& archive)
    : NerLearnedTag(archive.getAs<std::string>("tag"),
                    static_cast<NerSupportedType>(
                        static_cast<uint32_t>(archive.getAs<uint64_t>("supported_type"))),
                    static_cast<uint32_t>(archive.getAs<uint64_t>("consecutive_tags_required")),
                    archive.getAs<std::unordered_set<char>>("special_characters"),
                    archive.getAs<std::unordered_set<uint32_t>>("invalid_sizes"),
                    archive.getOpt<std::string>("validation_pattern")) {}

void NerLearnedTag::processTags(SentenceCandidates& candidates,
                                const std::vector<std::string>& tokens) const {
  if (candidates.size() != tokens.size()) {
    throw std::invalid_argument("Size of tags and tokens should be the same.");
  }
  // The order matters. For a tag of type Alpha that needs two in a row, a tagged pair whose second
  // token is "B2" loses that token here; the run check then finds a run of one and demotes the
  // first token too.
  checkTokenTypes(candidates, tokens);
  checkTagRuns(candidates, tokens);
}

void NerLearnedTag::checkTokenTypes(SentenceCandidates& candidates,
                                    const std::vector<std::string>& tokens) const {
  if (_supported_type == NerSupportedType::All) {
    return;
  }
  for (size_t i = 0; i < candidates.size(); i++) {
    if (!candidates[i].empty() && candidates[i].front().first == _name && !tokenFits(tokens[i])) {
      demote(candidates[i]);
    }
  }
}

bool NerLearnedTag::tokenFits(const std::string& token) const {
  // Int needs a digit and refuses letters that are not special characters. The other branch
  // refuses only digits that are not special, so it asks for no letter: "O'Neil" and "--" both
  // fit.
  const bool kind_fits = _supported_type == NerSupportedType::Int
                             ? utils::isNumberLike(token, _special_characters)
                             : !utils::hasDigitOutside(token, _special_characters);
  // Sizes are in bytes, so a non-ASCII letter in UTF-8 counts as more than one.
  return kind_fits && !_invalid_sizes.contains(static_cast<uint32_t>(token.size()));
}

void NerLearnedTag::checkTagRuns(SentenceCandidates& candidates,
                                 const std::vector<std::string>& tokens) const {
  // A required run of 0 or 1 is met by every occurrence, so without a pattern there is nothing to
  // check.
  if (!_validation_pattern && _consecutive_tags_required < 2) {
    return;
  }
  size_t i = 0;
  while (i < candidates.size()) {
    if (candidates[i].empty() || candidates[i].front().first != _name) {
      i++;
      continue;
    }
    // At least 1, since token i has just been tested, so the loop always moves forward.
    const uint32_t run = utils::countTopTagRun(candidates, i, _name);
    bool keep = run >= _consecutive_tags_required;
    if (keep && _validator) {
      // The validator sees the run as one text: tokens "123", "45" and "6789" become "123 45
      // 6789", which the SSN pattern accepts though it would refuse each token alone.
      std::string occurrence = tokens[i];
      for (size_t j = i + 1; j < i + run; j++) {
        occurrence += ' ';
        occurrence += tokens[j];
      }
      keep = _validator(occurrence);
    }
    if (!keep) {
      // A failing run falls as a whole: two tagged tokens where three are required both lose the
      // tag.
      for (size_t j = i; j < i + run; j++) {
        demote(candidates[j]);
      }
    }
    // Steps over the whole run; moving on by one token would judge its tail again as a shorter
    // run.
    i += run;
  }
}

ar::ArchivePtr NerLearnedTag::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::u64(kArchiveType));
  map->set("tag", ar::str(_name));
  map->set("supported_type", ar::u64(static_cast<uint32_t>(_supported_type)));
  map->set("consecutive_tags_required", ar::u64(_consecutive_tags_required));
  map->set("special_characters", ar::setChar(_special_characters));
  map->set("invalid_sizes", ar::setU32(_invalid_sizes));
  // The key is written only when a pattern exists, and the archive constructor reads it as
  // optional.
  if (_validation_pattern) {
    map->set("validation_pattern", ar::str(*_validation_pattern));
  }
  return map;
}

}  // namespace kestrin::data::ner
