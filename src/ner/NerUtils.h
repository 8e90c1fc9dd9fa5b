#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ner/Candidates.h"

// Byte-wise token tests of the NER featurisation and tag checks. Character
// classes are ASCII only: a byte of 0x80 or above is in no class, whatever
// locale the interpreter set.
namespace kestrin::data::ner::utils {

// The token without leading and trailing bytes of ".,?-!;:[]{}&%"; a token
// made only of such bytes is returned unchanged.
std::string stripPunctuation(const std::string& token);

// Each token lower-cased, then stripped; positions match the input.
std::vector<std::string> cleanTokens(const std::vector<std::string>& tokens);

// Not empty, only digits, punctuation and bytes of `allowed`, and at least
// one digit.
bool isNumberLike(const std::string& token, const std::unordered_set<char>& allowed);

// Some letter (case-sensitive) is not in `allowed`.
bool hasLetterOutside(const std::string& token, const std::unordered_set<char>& allowed);

// Some decimal digit is not in `allowed`.
bool hasDigitOutside(const std::string& token, const std::unordered_set<char>& allowed);

std::string digitsOnly(const std::string& text);

// Some token at a position in [begin, end) is one of `keywords`; the caller
// keeps begin <= end <= tokens.size().
bool containsKeyword(const std::vector<std::string>& tokens, size_t begin, size_t end,
                     const std::unordered_set<std::string>& keywords);

// The number-like tokens (with "e", "x", "t" allowed) around `index`, at
// most `window` on each side and stopping at the first that is not, each
// followed by a space; empty when the token itself is not number-like or
// has no number-like neighbour.
std::string numberRun(const std::vector<std::string>& tokens, uint32_t index, uint32_t window);

// How many consecutive tokens from `start` have `tag` as their first
// candidate.
uint32_t countTopTagRun(const SentenceCandidates& candidates, uint32_t start,
                        const std::string& tag);

}  // namespace kestrin::data::ner::utils
