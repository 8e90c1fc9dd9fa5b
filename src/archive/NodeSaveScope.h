#pragma once

#include "archive/Archive.h"

namespace kestrin::ar {

// Marks a tree being written on this thread. The outermost one (the root
// that `ar::serialize` or a binary body writes) is measured first, and one
// whose Maps and Lists are nested deeper than the reader accepts
// (NodeLoadScope::kMaxDepth) is refused before a byte of it is written:
// what the system writes, it reads back.
class NodeSaveScope {
 public:
  explicit NodeSaveScope(const Archive& node);
  ~NodeSaveScope();

  NodeSaveScope(const NodeSaveScope&) = delete;
  NodeSaveScope& operator=(const NodeSaveScope&) = delete;
};

}  // namespace kestrin::ar
