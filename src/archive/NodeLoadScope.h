#pragma once

#include <cstddef>

#include "archive/Archive.h"

namespace kestrin::ar {

// Marks a Map or List whose body is being read on this thread. Bytes are
// untrusted: without a bound a stream of nested Lists would exhaust the
// stack, and a child referring back to a node still being read would build
// a cycle that no reader could walk and no reference count could free.
class NodeLoadScope {
 public:
  static constexpr size_t kMaxDepth = 512;

  explicit NodeLoadScope(const Archive& node);
  ~NodeLoadScope();

  NodeLoadScope(const NodeLoadScope&) = delete;
  NodeLoadScope& operator=(const NodeLoadScope&) = delete;

  // Refuses a child that is one of the nodes still being read.
  void checkChild(const ArchivePtr& child) const;
};

}  // namespace kestrin::ar
