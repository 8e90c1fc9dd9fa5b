#include "archive/BinaryArchives.h"

#include "archive/Serialization.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>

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
