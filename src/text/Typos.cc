/*
 * Makes typing mistakes in a text by drawing byte positions at random and rewriting the bytes
 * there. The single-kind functions share one helper and differ only in what they append for a
 * drawn byte. perturbCharacters chains them, so later kinds draw from the text that earlier ones
 * produced. All randomness comes from the caller's generator, whose state moves on with each draw,
 * so the order of calls affects the result.
 */
#include "text/Typos.h"

#include <algorithm>
#include <stdexcept>

#include "utils/Ascii.h"
#include "utils/random/Random.h"

namespace kestrin::text {

// chooseNeighbour picks by index, so reordering a row changes the output for the same generator
// state. A row must not be empty, since its last entry is the fallback.
const std::unordered_map<char, std::vector<char>> keyboardNeighbours = {
    {'a', {'q', 'w', 's', 'z'}},
    {'b', {'v', 'g', 'h', 'n'}},
    {'c', {'x', 'd', 'f', 'v'}},
    {'d', {'e', 'r', 'f', 'c', 'x', 's'}},
    {'e', {'w', 's', 'd', 'r'}},
    {'f', {'r', 't', 'g', 'v', 'c', 'd'}},
    {'g', {'t', 'y', 'h', 'b', 'v', 'f'}},
    {'h', {'y', 'u', 'j', 'n', 'b', 'g'}},
    {'i', {'u', 'j', 'k', 'o'}},
    {'j', {'u', 'i', 'k', 'm', 'n', 'h'}},
    {'k', {'i', 'o', 'l', 'm', 'j'}},
    {'l', {'o', 'p', 'k'}},
    {'m', {'n', 'j', 'k'}},
    {'n', {'b', 'h', 'j', 'm'}},
    {'o', {'i', 'k', 'l', 'p'}},
    {'p', {'o', 'l'}},
    {'q', {'w', 'a'}},
    {'r', {'e', 'd', 'f', 't'}},
    {'s', {'w', 'e', 'd', 'x', 'z', 'a'}},
    {'t', {'r', 'f', 'g', 'y'}},
    {'u', {'y', 'h', 'j', 'i'}},
    {'v', {'c', 'f', 'g', 'b'}},
    {'w', {'q', 'a', 's', 'e'}},
    {'x', {'z', 's', 'd', 'c'}},
    {'y', {'t', 'g', 'h', 'u'}},
    {'z', {'a', 's', 'x'}},
};

namespace {

// Rewrites the bytes at min(count, size) drawn positions; every other byte
// is copied.
template <class Rewrite>
std::string rewriteAtDrawnPositions(const std::string& text, size_t count, std::mt19937& generator,
                                    Rewrite rewrite) {
  // Clamping the count keeps sampleDistinctPositions from throwing. All positions are drawn before
  // any byte is rewritten, and the set is used only for membership tests, so its iteration order
  // does not affect the result.
  std::unordered_set<size_t> positions =
      sampleDistinctPositions(std::min(count, text.size()), text.size(), generator);
  std::string result;
  // Enough for every caller here, as a drawn position adds at most one byte to the length.
  result.reserve(text.size() + positions.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (positions.count(i)) {
      rewrite(text[i], result);
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

// Selection sampling of one entry: each entry is taken with probability one
// over the number of entries from it to the end.
char chooseNeighbour(const std::vector<char>& row, std::mt19937& generator) {
  // With three entries the first is taken with chance 1/3, the second with 2/3 * 1/2 = 1/3, and
  // the last gets the remaining 1/3 without a draw.
  for (size_t i = 0; i + 1 < row.size(); i++) {
    if (random::uniformInt<size_t>(generator, 0, row.size() - 1 - i) == 0) {
      return row[i];
    }
  }
  return row.back();
}

}  // namespace

std::unordered_set<size_t> sampleDistinctPositions(size_t count, size_t length,
                                                   std::mt19937& generator) {
  // Asking for more positions than there are could never finish.
  if (count > length) {
    throw std::invalid_argument("Cannot sample " + std::to_string(count) +
                                " distinct positions from a length of " + std::to_string(length) +
                                ".");
  }
  std::unordered_set<size_t> positions;
  // A repeated position leaves the set unchanged and is drawn again, so the number of draws varies
  // and grows as count nears length. For length 0 the count is also 0, so length - 1 is never
  // computed.
  while (positions.size() < count) {
    positions.insert(random::uniformInt<size_t>(generator, 0, length - 1));
  }
  return positions;
}

std::string replaceCharactersWithSpace(const std::string& text, size_t count,
                                       std::mt19937& generator) {
  return rewriteAtDrawnPositions(text, count, generator,
                                 [](char, std::string& out) { out.push_back(' '); });
}

std::string deleteCharacters(const std::string& text, size_t count, std::mt19937& generator) {
  return rewriteAtDrawnPositions(text, count, generator, [](char, std::string&) {});
}

std::string duplicateCharacters(const std::string& text, size_t count, std::mt19937& generator) {
  return rewriteAtDrawnPositions(text, count, generator,
                                 [](char c, std::string& out) { out.append(2, c); });
}

std::string replaceWithKeyboardNeighbours(const std::string& text, size_t count,
                                          std::mt19937& generator) {
  return rewriteAtDrawnPositions(text, count, generator, [&generator](char c, std::string& out) {
    auto row = keyboardNeighbours.find(ascii::toLower(c));
    // A byte without a row still uses up its drawn position, so a text with digits or spaces may
    // show fewer changes than count.
    if (row == keyboardNeighbours.end()) {
      out.push_back(c);
      return;
    }
    char neighbour = chooseNeighbour(row->second, generator);
    // The table holds lower-case letters only, so the capital is restored here: "A" may become
    // "Q".
    out.push_back(ascii::isUpper(c) ? ascii::toUpper(neighbour) : neighbour);
  });
}

std::string perturbCharacters(std::string text, size_t replace_with_space, size_t deletions,
                              size_t duplications, size_t keyboard_replacements,
                              std::mt19937& generator) {
  using Perturbation = std::string (*)(const std::string&, size_t, std::mt19937&);
  // The order decides how much text each step sees: "abc" with 2 deletions and 5 duplications
  // shrinks to one byte, which is then doubled once, giving two bytes. A byte made by duplication
  // can still be replaced by a neighbour.
  const std::pair<Perturbation, size_t> steps[] = {
      {replaceCharactersWithSpace, replace_with_space},
      {deleteCharacters, deletions},
      {duplicateCharacters, duplications},
      {replaceWithKeyboardNeighbours, keyboard_replacements},
  };
  for (auto [perturb, count] : steps) {
    // A count of 0 would draw nothing and return an equal text, so the skip only saves a copy.
    if (count > 0) {
      text = perturb(text, count, generator);
    }
  }
  return text;
}

}  // namespace kestrin::text
