#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "archive/Serialization.h"
#include "data/iterators/ColumnMapIterator.h"
#include "dataset/featurizers/TabularFeaturizer.h"

namespace kestrin::fuzz {

// A seekable stream over a copy of the bytes, as the binary loaders read.
inline std::istringstream streamOf(std::string_view bytes) {
  return std::istringstream(std::string(bytes), std::ios::in | std::ios::binary);
}

// Families with a binary form and an archive tree take the first byte as
// the form: even for the binary body, odd for a tree.
inline bool isTreeForm(std::string_view bytes) {
  return !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 1) != 0;
}

inline std::string_view bodyOf(std::string_view bytes) {
  return bytes.empty() ? bytes : bytes.substr(1);
}

inline ar::ArchivePtr treeOf(std::string_view bytes) {
  auto stream = streamOf(bytes);
  return ar::deserialize(stream);
}

// Writes a tree again: what a loader accepted must also save.
inline void writeTree(const ar::ArchivePtr& tree) {
  std::ostringstream output;
  ar::serialize(tree, output);
}

// Reads one object of type T through a shared pointer of the binary form, as
// an owner of it would, and writes it again.
template <class T>
std::shared_ptr<T> readBinary(std::string_view bytes) {
  auto stream = streamOf(bytes);
  std::shared_ptr<T> object;
  {
    ar::BinaryInputArchive archive(stream);
    archive(object);
  }
  if (object) {
    std::ostringstream output;
    ar::BinaryOutputArchive archive(output);
    archive(object);
  }
  return object;
}

// A dense block writes all of its width for every row, and so does every
// block of a group stored as dense without a hash range (its rows are dense
// vectors); a stored width in the billions is valid but no test of the
// loader.
inline bool writesBoundedRows(const dataset::TabularFeaturizer& featurizer) {
  constexpr uint64_t kMaxDenseWidth = 1U << 22;
  uint64_t dense_width = 0;
  for (const auto& group : featurizer.blockGroups()) {
    const bool dense_rows = group.isDense() && !group.hashRange();
    for (const auto& block : group.blocks()) {
      if (dense_rows || block->isDense()) {
        dense_width += block->featureDim();
      }
    }
  }
  return dense_width <= kMaxDenseWidth;
}

// A numerical tracker writes all of its history length for every row; a
// stored length in the billions is a valid tracker but no test of the
// loader. `tree` is one the object was read from or writes, so that every
// tracker it holds, at any depth, is seen.
inline bool boundedHistories(const ar::Archive& tree) {
  constexpr uint64_t kMaxHistoryLength = 1 << 16;
  std::vector<const ar::Archive*> pending = {&tree};
  while (!pending.empty()) {
    const ar::Archive* node = pending.back();
    pending.pop_back();
    if (const auto* map = dynamic_cast<const ar::Map*>(node)) {
      // Some classes write "type" as a number.
      if (map->contains("type") && map->get("type")->is<std::string>() &&
          map->getAs<std::string>("type") == "numerical_temporal" &&
          map->getAs<uint64_t>("history_len") > kMaxHistoryLength) {
        return false;
      }
      for (const auto& [key, child] : *map) {
        pending.push_back(child.get());
      }
    } else if (const auto* list = dynamic_cast<const ar::List*>(node)) {
      for (const auto& child : *list) {
        pending.push_back(child.get());
      }
    }
  }
  return true;
}

// The columns as one chunk, for training on a tiny batch.
class OneChunk final : public data::ColumnMapIterator {
 public:
  explicit OneChunk(data::ColumnMap columns) : _columns(std::move(columns)) {}

  std::optional<data::ColumnMap> next() final {
    return std::exchange(_done, true) ? std::nullopt : std::optional(_columns);
  }

  void restart() final { _done = false; }

  std::string resourceName() const final { return "fuzzed documents"; }

 private:
  data::ColumnMap _columns;
  bool _done = false;
};

}  // namespace kestrin::fuzz
