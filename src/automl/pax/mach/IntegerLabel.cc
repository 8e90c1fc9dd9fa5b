/*
 * Narrows labels to integer ids, singly or as one set per row, and throws at the first label that
 * holds another type.
 */
#include "automl/pax/mach/IntegerLabel.h"

#include <stdexcept>

namespace kestrin::automl::pax {

uint32_t integerLabel(const Label& label) {
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    return *id;
  }
  throw std::invalid_argument("Must use integer label.");
}

std::vector<std::unordered_set<uint32_t>> integerLabelSets(
    const std::vector<std::vector<Label>>& labels) {
  // Sized up front, so a row without labels keeps an empty set at its own position.
  std::vector<std::unordered_set<uint32_t>> sets(labels.size());
  for (size_t row = 0; row < labels.size(); row++) {
    for (const Label& label : labels[row]) {
      sets[row].insert(integerLabel(label));
    }
  }
  return sets;
}

}  // namespace kestrin::automl::pax
