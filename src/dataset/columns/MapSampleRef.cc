/*
 * Looks a column up by name; a missing name gives empty text, not an error.
 */
#include "dataset/columns/MapSampleRef.h"

namespace kestrin::dataset {

std::string MapSampleRef::column(const ColumnIdentifier& id) const {
  auto found = _row.find(id.name());
  return found == _row.end() ? std::string() : found->second;
}

}  // namespace kestrin::dataset
