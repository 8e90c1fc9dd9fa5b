#pragma once

#include <istream>
#include <ostream>

#include "archive/Archive.h"

namespace kestrin::ar {

// Writes the tree under `archive` to `output` as one node pointer and nothing
// else. A node reachable along several paths is written once.
void serialize(const ArchivePtr& archive, std::ostream& output);

// Reads one tree from `input`, leaving the stream just behind it. Nodes that
// were shared when written come back shared. The bytes are untrusted: any
// malformed stream fails with an exception, and a null root is refused.
ArchivePtr deserialize(std::istream& input);

}  // namespace kestrin::ar
