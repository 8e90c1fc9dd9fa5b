/*
 * Supplies the shared behaviour of transformations: a default refusal to explain, a run without
 * lasting state, and conversion to and from bytes by way of the archive tree. Reading back looks
 * up the tree's type tag in a registry filled by the concrete classes.
 */
#include "data/transformations/Transformation.h"

#include <sstream>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/state/State.h"

namespace kestrin::data {

void Transformation::buildExplanationMap(const ColumnMap&, State&, ExplanationMap&) const {
  throw std::runtime_error("RCA is not supported for this transformation.");
}

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  // Starts out empty, so a transformation that asks it for a MACH index, memory, graph or
  // vocabulary gets an exception.
  State state;
  return apply(std::move(columns), state);
}

TransformationPtr Transformation::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (const auto* reader = archiveReaders().find(type)) {
    return (*reader)(archive);
  }
  throw std::runtime_error("Invalid transformation type '" + type + "' in fromArchive.");
}

std::string Transformation::serialize() const {
  std::ostringstream output;
  ar::serialize(toArchive(), output);
  return output.str();
}

TransformationPtr Transformation::deserialize(const std::string& bytes) {
  std::istringstream input(bytes);
  return fromArchive(*ar::deserialize(input));
}

Transformation::ArchiveReaders& Transformation::archiveReaders() {
  // A function-local static is built on first call, so registrations in other source files can use
  // it whatever the order of static initialization.
  static ArchiveReaders readers;
  return readers;
}

}  // namespace kestrin::data
