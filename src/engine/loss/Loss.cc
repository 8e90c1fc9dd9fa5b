/*
 * Rebuilds a loss from its archive by looking up the "type" word in a registry of readers and
 * handing the whole archive to the one found; an unknown word is refused.
 */
#include "engine/loss/Loss.h"

#include <stdexcept>

namespace kestrin::vorn {

std::shared_ptr<Loss> Loss::fromArchive(const ar::Archive& archive,
                                        const ComputationsByName& computations) {
  const auto& type = archive.getAs<std::string>("type");
  if (const auto* reader = archiveReaders().find(type)) {
    return (*reader)(archive, computations);
  }
  throw std::invalid_argument("Invalid loss type '" + type + "'.");
}

Loss::ArchiveReaders& Loss::archiveReaders() {
  // Constructed on the first call, so code running during another file's static initialisation
  // still gets a finished registry.
  static ArchiveReaders readers;
  return readers;
}

void Loss::assertLossType(const ar::Archive& archive, const std::string& expected_type) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected_type) {
    throw std::invalid_argument("Expected loss type '" + expected_type + "' but received type '" +
                                type + "'.");
  }
}

}  // namespace kestrin::vorn
