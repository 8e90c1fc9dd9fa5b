/*
 * Reduces English words to stems by passing each through a fixed chain of suffix steps, each
 * working on the result of the one before. Whole-word exceptions and very short words leave before
 * the chain starts. Most steps are tables of rules handed to applyRules, where the first matching
 * suffix decides, so the order of the rows matters. Conditions look at the stem left after the
 * suffix is cut, mostly through measure, which counts its vowel-consonant groups.
 */
#include "text/PorterStemmer.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "utils/Ascii.h"

namespace kestrin::text::porter_stemmer {

namespace {

// A marker that applyRules compares with the rule's suffix before it tries a literal match.
const std::string kDoubleConsonant = "*d";

// Looked up with the whole word, and the answer is final. Entries that map to themselves shield a
// word from the steps: "news" would lose its s in step1a, and "inning" would shrink to "in" in
// step1b.
const std::unordered_map<std::string, std::string>& exceptions() {
  static const std::unordered_map<std::string, std::string> table = {
      {"skies", "sky"},       {"sky", "sky"},          {"dying", "die"},
      {"lying", "lie"},       {"tying", "tie"},        {"news", "news"},
      {"innings", "inning"},  {"inning", "inning"},    {"outings", "outing"},
      {"outing", "outing"},   {"cannings", "canning"}, {"canning", "canning"},
      {"howe", "howe"},       {"proceed", "proceed"},  {"exceed", "exceed"},
      {"succeed", "succeed"},
  };
  return table;
}

bool isVowelLetter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Whether the byte at a position is a consonant, given whether the byte
// before it is; y is a consonant at the start and after a vowel.
bool consonantAfter(char c, size_t position, bool previous_is_consonant) {
  if (isVowelLetter(c)) {
    return false;
  }
  if (c == 'y') {
    return position == 0 || !previous_is_consonant;
  }
  return true;
}

bool containsVowel(std::string_view word) {
  bool consonant = true;
  for (size_t i = 0; i < word.size(); i++) {
    consonant = consonantAfter(word[i], i, consonant);
    if (!consonant) {
      return true;
    }
  }
  return false;
}

bool endsWith(const std::string& word, std::string_view suffix) {
  return std::string_view(word).ends_with(suffix);
}

bool endsWithDoubleConsonant(const std::string& word) {
  size_t n = word.size();
  return n >= 2 && word[n - 1] == word[n - 2] && isConsonant(word, n - 1);
}

// suffix_length must not exceed the word's size, or the subtraction wraps and the whole word comes
// back. Callers check the ending first or clamp the length.
std::string withoutSuffix(const std::string& word, size_t suffix_length) {
  return word.substr(0, word.size() - suffix_length);
}

bool measureAbove0(const std::string& stem) { return measure(stem) > 0; }
bool measureAbove1(const std::string& stem) { return measure(stem) > 1; }

// The rules that tidy a stem once step 1b has removed "ed" or "ing".
std::vector<Rule> step1bFollowUpRules(char last_letter) {
  // Built anew for each call because two entries depend on the last letter. The "*d" rule cuts
  // both letters, so its condition cannot see them in the stem and uses the captured one: "hopp"
  // becomes "hop", while "fall" matches, fails the condition and stays. The empty suffix comes
  // last as it matches everything; it turns "fil" into "file".
  return {
      {"at", "ate", {}},
      {"bl", "ble", {}},
      {"iz", "ize", {}},
      {kDoubleConsonant, std::string(1, last_letter),
       [last_letter](const std::string&) {
         return last_letter != 'l' && last_letter != 's' && last_letter != 'z';
       }},
      {"", "e", [](const std::string& stem) { return measure(stem) == 1 && endsWithCvc(stem); }},
  };
}

}  // namespace

std::string stem(const std::string& word, bool lowercase) {
  // Lower-casing precedes the lookup since the exceptions and all suffixes are lower case. Without
  // it, capitals count as consonants and match no suffix.
  std::string result = lowercase ? ascii::toLower(word) : word;
  auto exception = exceptions().find(result);
  if (exception != exceptions().end()) {
    return exception->second;
  }
  // Without this exit "is" would lose its s in step1a.
  if (result.size() <= 2) {
    return result;
  }
  // The order matters, as one step exposes the suffix of a later one: "generalizations" becomes
  // "generalization" in step1a, "generalize" in step2, "general" in step3 and "gener" in step4.
  for (auto step : {step1a, step1b, step1c, step2, step3, step4, step5a, step5b}) {
    result = step(result);
  }
  return result;
}

std::vector<std::string> stemAll(const std::vector<std::string>& words, bool lowercase) {
  std::vector<std::string> stems;
  stems.reserve(words.size());
  for (const std::string& word : words) {
    stems.push_back(stem(word, lowercase));
  }
  return stems;
}

std::string step1a(const std::string& word) {
  // Four-letter words keep their e, so "ties" gives "tie", while the longer "flies" gives "fli" by
  // the table.
  if (word.size() == 4 && endsWith(word, "ies")) {
    return withoutSuffix(word, 1);
  }
  // The "ss" row changes nothing but must stand before "s", or "caress" would lose a letter.
  static const std::vector<Rule> rules = {
      {"sses", "ss", {}},
      {"ies", "i", {}},
      {"ss", "ss", {}},
      {"s", "", {}},
  };
  return applyRules(word, rules);
}

std::string step1b(const std::string& word) {
  // As in step1a, length decides: "died" gives "die" and "cried" gives "cri".
  if (word.size() > 2 && endsWith(word, "ied")) {
    return replaceSuffix(word, "ied", word.size() == 4 ? "ie" : "i");
  }
  // Returns in either case, so "feed", whose stem "f" has measure 0, stays whole and does not
  // reach the "ed" test, which would leave "fe". "agreed" becomes "agree".
  if (word.size() > 2 && endsWith(word, "eed")) {
    return measureAbove0(withoutSuffix(word, 3)) ? replaceSuffix(word, "eed", "ee") : word;
  }
  std::string part;
  // The vowel test keeps words such as "sing" and "bled" whole. It also ensures that part is not
  // empty, which part.back() below relies on.
  if (endsWith(word, "ed") && containsVowel(withoutSuffix(word, 2))) {
    part = withoutSuffix(word, 2);
  } else if (endsWith(word, "ing") && containsVowel(withoutSuffix(word, 3))) {
    part = withoutSuffix(word, 3);
  } else {
    return word;
  }
  return applyRules(part, step1bFollowUpRules(part.back()));
}

std::string step1c(const std::string& word) {
  // "cry" becomes "cri", but "say" stays because a vowel precedes the y. The size test comes first
  // so that the index cannot wrap on an empty stem.
  static const std::vector<Rule> rules = {
      {"y", "i",
       [](const std::string& stem) {
         return stem.size() >= 2 && isConsonant(stem, stem.size() - 1);
       }},
  };
  return applyRules(word, rules);
}

std::string step2(const std::string& word) {
  // Runs the step again because the shortened word may end in another suffix of the table:
  // "conditionalli" becomes "conditional" and then "condition". The new word ends in "al", so this
  // branch is taken at most once more than the first call needs.
  if (word.size() >= 4 && endsWith(word, "alli") && measureAbove0(withoutSuffix(word, 4))) {
    return step2(replaceSuffix(word, "alli", "al"));
  }
  // A longer suffix must stand before one that it ends with, as "ational" before "tional" and
  // "ization" before "ation". The "logi" condition measures the stem with its l put back:
  // "geologi" leaves "geo" with measure 0, but "geol" has 1, so the result is "geolog".
  static const std::vector<Rule> rules = {
      {"ational", "ate", measureAbove0},
      {"tional", "tion", measureAbove0},
      {"enci", "ence", measureAbove0},
      {"anci", "ance", measureAbove0},
      {"izer", "ize", measureAbove0},
      {"bli", "ble", measureAbove0},
      {"alli", "al", measureAbove0},
      {"entli", "ent", measureAbove0},
      {"eli", "e", measureAbove0},
      {"ousli", "ous", measureAbove0},
      {"ization", "ize", measureAbove0},
      {"ation", "ate", measureAbove0},
      {"ator", "ate", measureAbove0},
      {"alism", "al", measureAbove0},
      {"iveness", "ive", measureAbove0},
      {"fulness", "ful", measureAbove0},
      {"ousness", "ous", measureAbove0},
      {"aliti", "al", measureAbove0},
      {"iviti", "ive", measureAbove0},
      {"biliti", "ble", measureAbove0},
      {"fulli", "ful", measureAbove0},
      {"logi", "log", [](const std::string& stem) { return measure(stem + "l") > 0; }},
  };
  return applyRules(word, rules);
}

std::string step3(const std::string& word) {
  // One vowel-consonant group must remain, so "hopeful" becomes "hope".
  static const std::vector<Rule> rules = {
      {"icate", "ic", measureAbove0}, {"ative", "", measureAbove0},  {"alize", "al", measureAbove0},
      {"iciti", "ic", measureAbove0}, {"ical", "ic", measureAbove0}, {"ful", "", measureAbove0},
      {"ness", "", measureAbove0},
  };
  return applyRules(word, rules);
}

std::string step4(const std::string& word) {
  // Needs two groups in the stem, a stricter test than in steps 2 and 3. "ement", "ment" and "ent"
  // stand longest first: "replacement" gives "replac", while "cement" stops at "ement" with the
  // stem "c" and stays whole.
  static const std::vector<Rule> rules = {
      {"al", "", measureAbove1},
      {"ance", "", measureAbove1},
      {"ence", "", measureAbove1},
      {"er", "", measureAbove1},
      {"ic", "", measureAbove1},
      {"able", "", measureAbove1},
      {"ible", "", measureAbove1},
      {"ant", "", measureAbove1},
      {"ement", "", measureAbove1},
      {"ment", "", measureAbove1},
      {"ent", "", measureAbove1},
      {"ion", "",
       [](const std::string& stem) {
         // The measure test goes first and rules out an empty stem, so back() has a byte to read.
         // "adoption" becomes "adopt".
         return measureAbove1(stem) && (stem.back() == 's' || stem.back() == 't');
       }},
      {"ou", "", measureAbove1},
      {"ism", "", measureAbove1},
      {"ate", "", measureAbove1},
      {"iti", "", measureAbove1},
      {"ous", "", measureAbove1},
      {"ive", "", measureAbove1},
      {"ize", "", measureAbove1},
  };
  return applyRules(word, rules);
}

std::string step5a(const std::string& word) {
  static const std::vector<Rule> rules = {
      {"e", "",
       [](const std::string& stem) {
         if (stem.size() < 2) {
           return false;
         }
         size_t m = measure(stem);
         // With one group, a consonant-vowel-consonant ending keeps the e: "rate" stays, while
         // "cease" becomes "ceas".
         return m > 1 || (m == 1 && !endsWithCvc(stem));
       }},
  };
  return applyRules(word, rules);
}

std::string step5b(const std::string& word) {
  // The stem lacks both l's, so one is put back before measuring: "controll" measures "control" as
  // 2 and is shortened, while "roll" measures "rol" as 1 and stays.
  static const std::vector<Rule> rules = {
      {"ll", "l", [](const std::string& stem) { return measure(stem + "l") > 1; }},
  };
  return applyRules(word, rules);
}

std::string applyRules(const std::string& word, const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    size_t suffix_length;
    if (rule.suffix == kDoubleConsonant) {
      if (!endsWithDoubleConsonant(word)) {
        continue;
      }
      suffix_length = 2;
    } else if (endsWith(word, rule.suffix)) {
      suffix_length = rule.suffix.size();
    } else {
      continue;
    }
    std::string stem = withoutSuffix(word, suffix_length);
    if (rule.condition && !rule.condition(stem)) {
      // A failed condition ends the search, and later rows are not tried: "rational" matches
      // "ational" with the stem "r" and so never gets to "tional".
      return word;
    }
    return stem + rule.replacement;
  }
  return word;
}

std::string replaceSuffix(const std::string& word, const std::string& suffix,
                          const std::string& replacement) {
  // Only the suffix's length is used; its letters are not compared with the word. The clamp makes
  // a suffix longer than the word replace all of it.
  return withoutSuffix(word, std::min(suffix.size(), word.size())) + replacement;
}

bool isConsonant(const std::string& word, size_t position) {
  // Only a run of y's depends on what precedes it, so start at the run's
  // first byte rather than recursing once per y.
  size_t start = position;
  while (start > 0 && word[start] == 'y') {
    start--;
  }
  // If the walk stopped on a y, it is at position 0, where y is a consonant. From there each
  // further y is the opposite of the byte before it: in "syy" the first y is a vowel and the
  // second a consonant.
  bool consonant = word[start] == 'y' || !isVowelLetter(word[start]);
  for (size_t i = start + 1; i <= position; i++) {
    consonant = !consonant;
  }
  return consonant;
}

size_t measure(const std::string& stem) {
  size_t m = 0;
  bool consonant = true;
  for (size_t i = 0; i < stem.size(); i++) {
    bool previous = consonant;
    consonant = consonantAfter(stem[i], i, previous);
    // A group is counted where a consonant follows a vowel, so "tree" gives 0 and "oaten" gives 2,
    // at the t and the n.
    if (i > 0 && consonant && !previous) {
      m++;
    }
  }
  return m;
}

bool endsWithCvc(const std::string& stem) {
  size_t n = stem.size();
  if (n >= 3) {
    char last = stem[n - 1];
    return isConsonant(stem, n - 3) && !isConsonant(stem, n - 2) && isConsonant(stem, n - 1) &&
           last != 'w' && last != 'x' && last != 'y';
  }
  // Lets step1b restore the e of short words: "using" leaves "us", which becomes "use".
  return n == 2 && isVowelLetter(stem[0]) && isConsonant(stem, 1);
}

}  // namespace kestrin::text::porter_stemmer
