/*
 * Fills an explanation from a column identifier, keeping the defaults, an empty name or number 0,
 * for what it lacks.
 */
#include "dataset/blocks/Explanation.h"

#include <utility>

namespace kestrin::dataset {

Explanation::Explanation(const ColumnIdentifier& column, std::string keyword)
    : keyword(std::move(keyword)) {
  if (column.hasName()) {
    column_name = column.name();
  }
  if (column.hasNumber()) {
    column_number = column.number();
  }
}

}  // namespace kestrin::dataset
