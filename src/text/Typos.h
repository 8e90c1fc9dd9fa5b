#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Typing mistakes applied to byte strings, at positions drawn from the
// caller's generator. They count bytes, so a position inside a multi-byte
// UTF-8 character breaks that character.
namespace kestrin::text {

// The neighbouring keys of each lower-case letter on an English QWERTY
// keyboard, in a fixed order.
extern const std::unordered_map<char, std::vector<char>> keyboardNeighbours;

// count distinct positions in [0, length - 1]; count must not exceed length.
std::unordered_set<size_t> sampleDistinctPositions(size_t count, size_t length,
                                                   std::mt19937& generator);

// Each of these changes min(count, text length) distinct positions.
std::string replaceCharactersWithSpace(const std::string& text, size_t count,
                                       std::mt19937& generator);
std::string deleteCharacters(const std::string& text, size_t count, std::mt19937& generator);
std::string duplicateCharacters(const std::string& text, size_t count, std::mt19937& generator);
// A letter becomes one of its keyboard neighbours, keeping its case; any
// other byte stays.
std::string replaceWithKeyboardNeighbours(const std::string& text, size_t count,
                                          std::mt19937& generator);

// Spaces, deletions, duplications and keyboard replacements, in that order,
// each on the result of the one before; a count of 0 skips its step.
std::string perturbCharacters(std::string text, size_t replace_with_space, size_t deletions,
                              size_t duplications, size_t keyboard_replacements,
                              std::mt19937& generator);

}  // namespace kestrin::text
