/*
 * Replays a stored vector into the segment a caller has opened, and saves or loads the whole
 * key-to-vector map. Loading mirrors the order of saving: count, entries, then dim.
 */
#include "archive/BinaryArchives.h"

#include "dataset/vectors/PreprocessedVectors.h"

#include <cereal/types/string.hpp>

#include <stdexcept>
#include <type_traits>

namespace kestrin::dataset {
namespace {

// Called at run time from the branches for other archive types, so those instantiations compile
// but throw when used.
void refuseArchiveKind() {
  throw std::logic_error("Precomputed vectors are stored only in the plain binary archive.");
}

}  // namespace

void PreprocessedVectors::addVectorToSegment(const std::string& key,
                                             SegmentedFeatureVector& vector) const {
  auto found = _vectors.find(key);
  if (found == _vectors.end()) {
    return;
  }
  const VornVector& stored = found->second;
  for (uint32_t i = 0; i < stored.len; i++) {
    // The stored vector's own kind picks the call, and active_neurons is read only for a sparse
    // one. The target's rules still apply: a segment that already holds the other kind, or is too
    // narrow, may throw partway through.
    if (stored.isDense()) {
      vector.addDenseFeatureToSegment(stored.activations[i]);
    } else {
      vector.addSparseFeatureToSegment(stored.active_neurons[i], stored.activations[i]);
    }
  }
}

template <class Archive>
void PreprocessedVectors::save(Archive& archive) const {
  if constexpr (std::is_same_v<Archive, ar::BinaryOutputArchive>) {
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_vectors.size())));
    for (const auto& [key, stored] : _vectors) {
      archive(key);
      stored.save(archive);
    }
    archive(_dim);
  } else {
    refuseArchiveKind();
  }
}

template <class Archive>
void PreprocessedVectors::load(Archive& archive) {
  if constexpr (std::is_same_v<Archive, ar::BinaryInputArchive>) {
    // A key's length, a vector's length and its two flags.
    constexpr uint64_t kMinEntryBytes = 8 + 4 + 1 + 1;
    const uint64_t count = ar::loadCount(archive, kMinEntryBytes);
    // Filled separately and moved in after the last read, so an archive that fails midway leaves
    // _vectors as it was.
    std::unordered_map<std::string, VornVector> vectors;
    for (uint64_t i = 0; i < count; i++) {
      std::string key;
      VornVector stored;
      archive(key);
      stored.load(archive);
      vectors.emplace(std::move(key), std::move(stored));
    }
    archive(_dim);
    _vectors = std::move(vectors);
  } else {
    refuseArchiveKind();
  }
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(PreprocessedVectors)

}  // namespace kestrin::dataset
