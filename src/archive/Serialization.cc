#include "archive/BinaryArchives.h"

#include "archive/Serialization.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>

// Links the units that register the node kinds wherever trees are written
// or read, even by a consumer that references none of them directly.
CEREAL_FORCE_DYNAMIC_INIT(Map)
CEREAL_FORCE_DYNAMIC_INIT(List)
CEREAL_FORCE_DYNAMIC_INIT(Value)
CEREAL_FORCE_DYNAMIC_INIT(ParameterReference)

namespace kestrin::ar {

void serialize(const ArchivePtr& archive, std::ostream& output) {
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
