/*
 * A column type without parameters: its descriptions are constants, and its private archive
 * templates, defined out of the header, are opened to cereal by friendship.
 */
#pragma once

#include <string>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// The id of a graph node.
class NodeIDDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "node id"})"; }
  std::string typeName() const final { return "node_id"; }

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

}  // namespace kestrin::automl
