#pragma once

#include <sstream>

#include "archive/ArchiveTree.h"

namespace kestrin::testing {

// The tree as a reader meets it: written to bytes and read back, so that
// parameter references hold loaded values.
inline ar::ArchivePtr throughBytes(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

}  // namespace kestrin::testing
