/*
 * Looks up each row's ids in the MACH index held by the State and joins the bucket lists it finds
 * into that row's labels. The settings arrive by one of two routes: an archive tree, through the
 * reader registered below, or the cereal body. The tree constructor and toArchive must agree on
 * their keys.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/mach/MachLabel.h"

#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/state/State.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::data {

namespace {
const Transformation::ArchiveReaders::Registration kMachLabelReader(
    "mach_label", Transformation::ArchiveReaders::construct<MachLabel>);

// Written only when set, so that every tree of a refusing one keeps its form.
constexpr const char* kSkipUnknownIdsKey = "skip_unknown_ids";
}  // namespace

MachLabel::MachLabel(const ar::Archive& archive)
    : MachLabel(
          archive.getAs<std::string>("input_column"), archive.getAs<std::string>("output_column"),
          archive.getOr<bool>(kSkipUnknownIdsKey, false) ? UnknownIds::Skip : UnknownIds::Refuse) {}

ColumnMap MachLabel::apply(ColumnMap columns, State& state) const {
  auto ids = columns.getArrayColumn<uint32_t>(_input_column);
  const auto& index = state.machIndex();

  std::vector<std::vector<uint32_t>> buckets(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    for (uint32_t id : ids->row(row)) {
      // This test has to precede the lookup. Under Skip, a row made up of unknown ids keeps its
      // place with an empty bucket list.
      if (_unknown_ids == UnknownIds::Skip && !index->contains(id)) {
        continue;
      }
      const auto& hashes = index->getHashes(id);
      // Nothing is merged here: two ids that share bucket 7 put 7 into the row twice.
      buckets[row].insert(buckets[row].end(), hashes.begin(), hashes.end());
    }
  });

  columns.setColumn(_output_column,
                    ArrayColumn<uint32_t>::make(std::move(buckets), index->numBuckets()));
  return columns;
}

ar::ArchivePtr MachLabel::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("mach_label"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  // A missing key reads back as Refuse, through the false default in the archive constructor.
  if (_unknown_ids == UnknownIds::Skip) {
    map->set(kSkipUnknownIdsKey, ar::boolean(true));
  }
  return map;
}

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::MachLabel, "kestrin::data::MachLabel")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::MachLabel)
