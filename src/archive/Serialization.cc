/*
 * Writes a node tree to a stream as a single root pointer and reads such a tree back.
 */
#include "archive/BinaryArchives.h"

#include "archive/Serialization.h"

#include <cereal/types/memory.hpp>

#include <optional>
#include <stdexcept>

#include "archive/NodeSaveScope.h"

namespace kestrin::ar {

void serialize(const ArchivePtr& archive, std::ostream& output) {
  // Measured before the root's framing reaches the stream.
  std::optional<NodeSaveScope> scope;
  if (archive) {
    // Stays open until the write ends, so the scopes of the nodes below do not measure the tree
    // again.
    scope.emplace(*archive);
  }
  BinaryOutputArchive binary(output);
  binary(archive);
}

ArchivePtr deserialize(std::istream& input) {
  ArchivePtr root;
  {
    BinaryInputArchive binary(input);
    binary(root);
  }
  if (!root) {
    throw std::runtime_error("Deserialization resulted in null archive.");
  }
  return root;
}

}  // namespace kestrin::ar
