#pragma once

#include <cstdint>
#include <string>

#include "archive/Archive.h"

namespace kestrin::data {

// A categorical column of a tabular featurization: a cell's token is the
// hash of its bytes, seeded with the column's salt.
struct CategoricalColumnSpec {
  // Only the target of loading.
  CategoricalColumnSpec() = default;

  // From a column description: the salt hashed from the name.
  explicit CategoricalColumnSpec(std::string name);

  // As saved: nothing is derived.
  CategoricalColumnSpec(std::string name, uint32_t salt);

  explicit CategoricalColumnSpec(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // The cell is hashed byte for byte: no trimming, no case folding.
  uint32_t token(const std::string& cell) const;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(name, salt);
  }

  std::string name;
  uint32_t salt = 0;
};

}  // namespace kestrin::data
