/*
 * Splits a header line with the parser the CSV rows use and maps each name to its zero-based
 * position, the number by which fields are then read.
 */
#include "dataset/columns/HeaderColumnMap.h"

#include <stdexcept>
#include <vector>

#include "dataset/CsvParser.h"

namespace kestrin::dataset {

HeaderColumnMap::HeaderColumnMap(std::string_view header, char delimiter) {
  std::vector<std::string> names = parseCsvLine(header, delimiter);
  for (uint32_t position = 0; position < names.size(); position++) {
    // The header "a,b,a" leaves a at 2 and b at 1, so numColumns() gives 2.
    _positions[std::move(names[position])] = position;
  }
}

uint32_t HeaderColumnMap::columnNumber(const std::string& name) const {
  auto found = _positions.find(name);
  if (found == _positions.end()) {
    throw std::runtime_error("Expected a column named '" + name +
                             "' in header but could not find it.");
  }
  return found->second;
}

}  // namespace kestrin::dataset
