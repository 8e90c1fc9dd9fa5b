#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// English suffix stripping. Words are treated as ASCII: only the lower-case
// vowels a, e, i, o, u (and y after a consonant) count as vowels; every other
// byte is a consonant.
namespace kestrin::text::porter_stemmer {

// One suffix rule. The suffix "*d" stands for any doubled consonant and the
// empty suffix matches every word; an empty condition always holds.
struct Rule {
  std::string suffix;
  std::string replacement;
  std::function<bool(const std::string& stem)> condition;
};

std::string stem(const std::string& word, bool lowercase);
std::vector<std::string> stemAll(const std::vector<std::string>& words, bool lowercase);

std::string step1a(const std::string& word);
std::string step1b(const std::string& word);
std::string step1c(const std::string& word);
std::string step2(const std::string& word);
std::string step3(const std::string& word);
std::string step4(const std::string& word);
std::string step5a(const std::string& word);
std::string step5b(const std::string& word);

// The word after the first rule whose suffix matches; when that rule's
// condition fails on the stem the word is returned unchanged.
std::string applyRules(const std::string& word, const std::vector<Rule>& rules);

// The word without its last suffix.size() bytes, followed by the replacement.
std::string replaceSuffix(const std::string& word, const std::string& suffix,
                          const std::string& replacement);

bool isConsonant(const std::string& word, size_t position);

// m in [C](VC)^m[V].
size_t measure(const std::string& stem);

// Consonant, vowel, consonant other than w, x or y at the end; or a whole
// two-byte stem of a vowel and a consonant.
bool endsWithCvc(const std::string& stem);

}  // namespace kestrin::text::porter_stemmer
