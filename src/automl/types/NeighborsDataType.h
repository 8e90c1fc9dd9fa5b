/*
 * A column type without parameters: it adds no fields to DataType, so both strings are constants,
 * and cereal reaches the private save and load as a friend.
 */
#pragma once

#include <string>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// The neighbour list of a graph node.
class NeighborsDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "neighbors"})"; }
  std::string typeName() const final { return "neighbours"; }

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

}  // namespace kestrin::automl
