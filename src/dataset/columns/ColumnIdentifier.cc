/*
 * Resolves and checks the two optional parts of a column reference. A name gains its number
 * through updateColumnNumber, and number() throws for a name that has not been resolved yet.
 */
#include "archive/BinaryArchives.h"

#include "dataset/columns/ColumnIdentifier.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "dataset/columns/HeaderColumnMap.h"

namespace kestrin::dataset {

uint32_t ColumnIdentifier::number() const {
  if (!_column_number) {
    throw std::runtime_error("Tried to get missing column number from ColumnIdentifier.");
  }
  return *_column_number;
}

const std::string& ColumnIdentifier::name() const {
  if (!_column_name) {
    throw std::runtime_error("Tried to get missing column name from ColumnIdentifier.");
  }
  return *_column_name;
}

void ColumnIdentifier::updateColumnNumber(const HeaderColumnMap& header) {
  // An identifier made from a position alone has nothing to look up and keeps its number.
  if (_column_name) {
    _column_number = header.columnNumber(*_column_name);
  }
}

// Compares which parts are present, not their values: two different names, both unresolved, are
// consistent.
bool ColumnIdentifier::isConsistentWith(const ColumnIdentifier& other) const {
  return hasName() == other.hasName() && hasNumber() == other.hasNumber();
}

template <class Archive>
void ColumnIdentifier::serialize(Archive& archive) {
  archive(_column_number, _column_name);
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(ColumnIdentifier)

}  // namespace kestrin::dataset
