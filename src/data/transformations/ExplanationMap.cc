/*
 * Keeps a text for every feature of one input row, in one table for numeric features and another
 * for string values. The constructor seeds the tables from the raw columns; transformations then
 * read texts with explain or explainString and add their own with store or storeString. A lookup
 * that finds nothing throws, so a step's inputs must be explained before the step itself.
 */
#include "data/transformations/ExplanationMap.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "data/columns/ColumnMap.h"

namespace kestrin::data {

namespace {

// Shared by both tables. Returns a reference into the table, and tells an unknown column apart
// from an unknown feature, which the callers report themselves.
template <class Table>
const auto& columnEntries(const Table& table, const std::string& column) {
  auto it = table.find(column);
  if (it == table.end()) {
    throw std::runtime_error("No explanations found for column '" + column + "'.");
  }
  return it->second;
}

}  // namespace

ExplanationMap::ExplanationMap(const ColumnMap& input) {
  if (input.numRows() != 1) {
    throw std::invalid_argument(
        "ExplanationMap can only be constructed from column maps with a single row.");
  }
  for (const auto& [name, column] : input) {
    const std::string suffix = " from column '" + name + "'";
    // A token is its own feature key, so a token repeated in the row just rewrites the same text.
    if (auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      for (uint32_t token : tokens->row(0)) {
        store(name, token, "token " + std::to_string(token) + suffix);
      }
    } else if (auto decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      // Decimals are keyed by position, not value: a row [0.5, 2] in column 'x' gives feature 0
      // "decimal 0.5 from column 'x'" and feature 1 "decimal 2 from column 'x'".
      auto row = decimals->row(0);
      for (size_t position = 0; position < row.size(); position++) {
        // "{:g}" writes a float as a default-formatted stream does: six
        // significant digits, fixed or exponent notation as %g chooses.
        store(name, position, fmt::format("decimal {:g}", row[position]) + suffix);
      }
    } else if (auto strings = std::dynamic_pointer_cast<ValueColumnBase<std::string>>(column)) {
      storeString(name, strings->value(0), "column '" + name + "'");
    } else if (auto timestamps = std::dynamic_pointer_cast<ValueColumnBase<int64_t>>(column)) {
      // The column has one value per row, so its only feature is 0.
      store(name, 0, "timestamp " + std::to_string(timestamps->value(0)) + suffix);
    } else {
      throw std::invalid_argument("Unsupported input column type for RCA.");
    }
  }
}

// Creates the column's table on first use and replaces any earlier text for the feature.
void ExplanationMap::store(const std::string& column, uint64_t feature, std::string explanation) {
  _features[column][feature] = std::move(explanation);
}

void ExplanationMap::storeString(const std::string& column, const std::string& value,
                                 std::string explanation) {
  _strings[column][value] = std::move(explanation);
}

// The reference points into the table, so a later store for the same feature changes the text
// behind it.
const std::string& ExplanationMap::explain(const std::string& column, uint64_t feature) const {
  const auto& entries = columnEntries(_features, column);
  auto it = entries.find(feature);
  if (it == entries.end()) {
    throw std::runtime_error("No explanation found for feature " + std::to_string(feature) +
                             " in column '" + column + "'.");
  }
  return it->second;
}

const std::string& ExplanationMap::explainString(const std::string& column,
                                                 const std::string& value) const {
  const auto& entries = columnEntries(_strings, column);
  auto it = entries.find(value);
  if (it == entries.end()) {
    throw std::runtime_error("No explanation found for feature '" + value + "' in column '" +
                             column + "'.");
  }
  return it->second;
}

}  // namespace kestrin::data
