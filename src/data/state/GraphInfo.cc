/*
 * Holds a graph as two maps keyed by node id, one for feature vectors and one for neighbour lists,
 * and converts it to and from two archive forms. An insert fills both maps together, and a lookup
 * of a node that is not stored throws. Both ways of loading end in the same consistency check,
 * which relies on the two maps having equal keys.
 */
#include "archive/BinaryArchives.h"

#include "data/state/GraphInfo.h"

#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "data/state/GraphConstructionError.h"

namespace kestrin::automl {

const std::vector<float>& GraphInfo::featureVector(uint64_t node_id) const {
  auto found = _node_to_features.find(node_id);
  if (found == _node_to_features.end()) {
    throw GraphConstructionError("No feature vector currently stored for node " +
                                 std::to_string(node_id));
  }
  return found->second;
}

const std::vector<uint64_t>& GraphInfo::neighbors(uint64_t node_id) const {
  auto found = _node_to_neighbors.find(node_id);
  if (found == _node_to_neighbors.end()) {
    throw GraphConstructionError("No neighbors vector currently stored for node " +
                                 std::to_string(node_id));
  }
  return found->second;
}

void GraphInfo::insertNode(uint64_t node_id, std::vector<float> features,
                           std::vector<uint64_t> neighbors) {
  // The unnamed section, one lock for the whole program, which every graph
  // builder shares.
#pragma omp critical
  {
    // Both maps are written inside one section, so no other insert can come between the two
    // writes.
    _node_to_features[node_id] = std::move(features);
    _node_to_neighbors[node_id] = std::move(neighbors);
  }
}

void GraphInfo::clear() {
  _node_to_features.clear();
  _node_to_neighbors.clear();
}

ar::ArchivePtr GraphInfo::toArchive() const {
  auto map = ar::Map::make();
  // fromArchive reads these same key names and value types, so a change here needs the same change
  // there.
  map->set("feature_dim", ar::u64(_feature_dim));
  map->set("node_to_features", ar::mapU64VecF32(_node_to_features));
  map->set("node_to_neighbors", ar::mapU64VecU64(_node_to_neighbors));
  return map;
}

std::shared_ptr<GraphInfo> GraphInfo::fromArchive(const ar::Archive& archive) {
  auto graph = std::make_shared<GraphInfo>(archive.getAs<uint64_t>("feature_dim"));
  graph->_node_to_features =
      archive.getAs<std::unordered_map<uint64_t, std::vector<float>>>("node_to_features");
  graph->_node_to_neighbors =
      archive.getAs<std::unordered_map<uint64_t, std::vector<uint64_t>>>("node_to_neighbors");
  // Runs last, because it compares the two maps with each other and with the feature dimension.
  graph->checkStoredFeatures();
  return graph;
}

void GraphInfo::checkStoredFeatures() const {
  // Inserts write both maps, so a node is in both or in neither.
  for (const auto& [node, neighbors] : _node_to_neighbors) {
    // Only the node owning the list is looked up; the ids inside the list may name nodes that are
    // not stored.
    if (!_node_to_features.contains(node)) {
      throw std::runtime_error("Corrupt archive: node " + std::to_string(node) +
                               " has neighbors but no feature vector.");
    }
  }
  // The first loop finds nodes that have only neighbours, this one nodes that have only features,
  // so together they prove the keys equal. The length is checked here too: with a feature
  // dimension of 4, a node with 3 features is refused.
  for (const auto& [node, features] : _node_to_features) {
    if (!_node_to_neighbors.contains(node)) {
      throw std::runtime_error("Corrupt archive: node " + std::to_string(node) +
                               " has a feature vector but no neighbors.");
    }
    if (features.size() != _feature_dim) {
      throw std::runtime_error("Corrupt archive: node " + std::to_string(node) + " has " +
                               std::to_string(features.size()) +
                               " features but the graph's feature dimension is " +
                               std::to_string(_feature_dim) + ".");
    }
  }
}

template <class BinaryArchive>
void GraphInfo::serialize(BinaryArchive& archive) {
  // One statement serves both saving and loading, so the order of these fields is the stored
  // format.
  archive(_feature_dim, _node_to_features, _node_to_neighbors);
  // Saving skips the check; loading makes it once all three fields have been read.
  if constexpr (BinaryArchive::is_loading::value) {
    checkStoredFeatures();
  }
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(GraphInfo)

}  // namespace kestrin::automl
