#include "archive/NodeLoadScope.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::ar {

namespace {

// The chain of nodes from the root being read down to the innermost one.
thread_local std::vector<const Archive*> nodes_being_read;

}  // namespace

NodeLoadScope::NodeLoadScope(const Archive& node) {
  if (nodes_being_read.size() >= kMaxDepth) {
    throw std::runtime_error("Corrupt archive: nodes are nested deeper than " +
                             std::to_string(kMaxDepth) + " levels.");
  }
  nodes_being_read.push_back(&node);
}

NodeLoadScope::~NodeLoadScope() { nodes_being_read.pop_back(); }

}  // namespace kestrin::ar
