#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/blocks/CategoricalBlock.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::dataset::mach {

// The label block of MACH training: each entity id of the cell (read as
// strtoul reads it, cut to 32 bits) writes its buckets in the shared index,
// in the index's order, each with 1.0. The width is the index's bucket count
// when the block is made.
class MachBlock final : public CategoricalBlock {
 public:
  // Refuses a null index.
  MachBlock(ColumnIdentifier col, std::shared_ptr<MachIndex> index,
            std::optional<char> delimiter = std::nullopt);

  // Always fails: buckets do not name their entity.
  std::string categoryName(uint32_t index_within_block, std::string_view category) final;

  void addCategory(std::string_view category, uint32_t num_categories_in_row,
                   SegmentedFeatureVector& vector) final;

  // Takes an index of the same bucket count; otherwise fails and keeps the
  // old one. Not while rows are featurized.
  void setIndex(std::shared_ptr<MachIndex> index);

  const std::shared_ptr<MachIndex>& index() const { return _index; }

 private:
  friend class cereal::access;

  MachBlock() = default;

  // The categorical part, then the index as a tracked shared pointer;
  // reading refuses a null index.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::shared_ptr<MachIndex> _index;
};

}  // namespace kestrin::dataset::mach
