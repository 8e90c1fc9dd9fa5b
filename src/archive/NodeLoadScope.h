#pragma once

#include <cstddef>

#include "archive/Archive.h"

namespace kestrin::ar {

// Marks a Map or List whose body is being read on this thread. Bytes are
// untrusted: without a bound a stream of nested Lists would exhaust the
// stack. (A child referring back to a node still being read, a cycle, is
// refused by the pointer load itself: archive/SharedPointerLoad.h.)
class NodeLoadScope {
 public:
  static constexpr size_t kMaxDepth = 512;

  explicit NodeLoadScope(const Archive& node);
  ~NodeLoadScope();

  NodeLoadScope(const NodeLoadScope&) = delete;
  NodeLoadScope& operator=(const NodeLoadScope&) = delete;
};

}  // namespace kestrin::ar
