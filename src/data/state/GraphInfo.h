#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// The graph of node classification: each node's feature vector and the ids of
// its neighbours, which need not be stored nodes themselves. Inserts from
// several threads are serialised; lookups take no lock and must not overlap
// an insert.
class GraphInfo {
 public:
  explicit GraphInfo(uint64_t feature_dim) : _feature_dim(feature_dim) {}

  static std::shared_ptr<GraphInfo> make(uint64_t feature_dim) {
    return std::make_shared<GraphInfo>(feature_dim);
  }

  uint64_t featureDim() const { return _feature_dim; }

  // Valid until the node is inserted again or the graph is cleared.
  const std::vector<float>& featureVector(uint64_t node_id) const;
  const std::vector<uint64_t>& neighbors(uint64_t node_id) const;

  // Replaces any earlier entry of the node.
  void insertNode(uint64_t node_id, std::vector<float> features, std::vector<uint64_t> neighbors);

  // Removes every node; the feature dimension stays.
  void clear();

  // Both readers refuse a stored feature vector whose length is not the
  // feature dimension (the graph builder inserts no other), so a row's work
  // is bounded by what the file holds.
  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<GraphInfo> fromArchive(const ar::Archive& archive);

  // The binary-archive body, defined for every binary archive kind.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  GraphInfo() = default;

  void checkStoredFeatures() const;

  uint64_t _feature_dim = 0;
  std::unordered_map<uint64_t, std::vector<float>> _node_to_features;
  std::unordered_map<uint64_t, std::vector<uint64_t>> _node_to_neighbors;
};

using GraphInfoPtr = std::shared_ptr<GraphInfo>;

}  // namespace kestrin::automl
