#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "dataset/vectors/SegmentedFeatureVector.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// The precomputed vector of every key of a categorical column's metadata,
// shared by the blocks over that column. Blocks only read it; its owner
// replaces vectors between featurizations.
class PreprocessedVectors {
 public:
  PreprocessedVectors(std::unordered_map<std::string, VornVector> vectors, uint32_t dim)
      : _vectors(std::move(vectors)), _dim(dim) {}

  // Adds the key's vector to the open segment: a dense one as dense features
  // in order, a sparse one entry by entry. An unknown key adds nothing.
  void addVectorToSegment(const std::string& key, SegmentedFeatureVector& vector) const;

  // Inserts or replaces the key's vector.
  void setVector(const std::string& key, VornVector vector) {
    _vectors.insert_or_assign(key, std::move(vector));
  }

  const std::unordered_map<std::string, VornVector>& vectors() const { return _vectors; }
  uint32_t dim() const { return _dim; }

 private:
  friend class cereal::access;

  PreprocessedVectors() = default;

  // The map (count, then per entry the key and the vector's binary form),
  // then dim. Reading keeps the first vector of a repeated key. Only the
  // plain binary archive holds vectors.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::unordered_map<std::string, VornVector> _vectors;
  uint32_t _dim = 0;
};

using PreprocessedVectorsPtr = std::shared_ptr<PreprocessedVectors>;

}  // namespace kestrin::dataset
