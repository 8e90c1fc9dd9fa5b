/*
 * Classifies tokens byte by byte and scans for runs of neighbouring tokens that share a property.
 * The functions keep no changing state; several take the caller's set of extra characters.
 * numberRun, the Int tag check and the token counter all rest on isNumberLike, so a change in what
 * it accepts reaches each of them.
 */
#include "ner/NerUtils.h"

#include <algorithm>
#include <string_view>

#include "utils/Ascii.h"

namespace kestrin::data::ner::utils {

namespace {

constexpr std::string_view kStripSet = ".,?-!;:[]{}&%";

bool inStripSet(char c) { return kStripSet.find(c) != std::string_view::npos; }

// Built once on first use, so numberRun does not create a set for each token it tests.
const std::unordered_set<char>& extensionLetters() {
  static const std::unordered_set<char> letters = {'e', 'x', 't'};
  return letters;
}

}  // namespace

std::string stripPunctuation(const std::string& token) {
  const auto first = std::find_if_not(token.begin(), token.end(), inStripSet);
  // Past this return some byte is known to be kept, so the reverse search below finds one and the
  // range is not empty.
  if (first == token.end()) {
    return token;
  }
  // base() points one past the last kept byte, so the range needs no adjustment. "[a.b]," gives
  // "a.b": the inner dot stays.
  const auto last = std::find_if_not(token.rbegin(), token.rend(), inStripSet).base();
  return std::string(first, last);
}

std::vector<std::string> cleanTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> cleaned;
  cleaned.reserve(tokens.size());
  for (const auto& token : tokens) {
    cleaned.push_back(stripPunctuation(ascii::toLower(token)));
  }
  return cleaned;
}

bool isNumberLike(const std::string& token, const std::unordered_set<char>& allowed) {
  bool seen_digit = false;
  for (char c : token) {
    if (ascii::isDigit(c)) {
      seen_digit = true;
    } else if (!ascii::isPunct(c) && !allowed.contains(c)) {
      return false;
    }
  }
  // Refuses the empty token and pure punctuation such as "--", which pass the loop.
  return seen_digit;
}

bool hasLetterOutside(const std::string& token, const std::unordered_set<char>& allowed) {
  return std::any_of(token.begin(), token.end(),
                     [&](char c) { return ascii::isAlpha(c) && !allowed.contains(c); });
}

bool hasDigitOutside(const std::string& token, const std::unordered_set<char>& allowed) {
  return std::any_of(token.begin(), token.end(),
                     [&](char c) { return ascii::isDigit(c) && !allowed.contains(c); });
}

std::string digitsOnly(const std::string& text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), ascii::isDigit);
  return digits;
}

bool containsKeyword(const std::vector<std::string>& tokens, size_t begin, size_t end,
                     const std::unordered_set<std::string>& keywords) {
  return std::any_of(tokens.begin() + begin, tokens.begin() + end,
                     [&](const std::string& token) { return keywords.contains(token); });
}

// For tokens "call", "555", "1234", "now" with index 1 and window 3, the span grows to positions 1
// and 2 and the result is "555 1234 ".
std::string numberRun(const std::vector<std::string>& tokens, uint32_t index, uint32_t window) {
  const auto number_like = [&](size_t i) { return isNumberLike(tokens[i], extensionLetters()); };
  if (index >= tokens.size() || !number_like(index)) {
    return "";
  }
  // Compared before subtracting because the unsigned difference would wrap: index 1 with window 3
  // must give 0.
  const size_t lowest = index >= window ? index - window : 0;
  size_t first = index;
  while (first > lowest && number_like(first - 1)) {
    first--;
  }
  // Widened before adding, so that with a 64-bit size_t a large window cannot wrap the sum. The
  // index check above rules out an empty list, so size() - 1 is valid.
  const size_t highest = std::min<size_t>(size_t{index} + window, tokens.size() - 1);
  size_t last = index;
  while (last < highest && number_like(last + 1)) {
    last++;
  }
  if (first == index && last == index) {
    return "";
  }
  std::string run;
  for (size_t i = first; i <= last; i++) {
    run += tokens[i];
    run += ' ';
  }
  return run;
}

// An empty candidate list ends the run just as another tag does. The result is 0 when the token at
// start does not match or start is past the end.
uint32_t countTopTagRun(const SentenceCandidates& candidates, uint32_t start,
                        const std::string& tag) {
  uint32_t count = 0;
  for (size_t i = start; i < candidates.size(); i++) {
    if (candidates[i].empty() || candidates[i].front().first != tag) {
      break;
    }
    count++;
  }
  return count;
}

}  // namespace kestrin::data::ner::utils
