/*
 * Gives a tree node its default behaviour: keyed access throws, and the typed views share one
 * checked downcast.
 */
#include "archive/Archive.h"

#include <stdexcept>

#include "archive/List.h"
#include "archive/Map.h"
#include "archive/ParameterReference.h"

namespace kestrin::ar {

namespace {

template <class Node>
const Node& downcast(const Archive& archive, const char* expected) {
  // Casting a pointer yields null on a mismatch instead of throwing std::bad_cast, so the error
  // can name both the expected and the found type.
  if (const auto* node = dynamic_cast<const Node*>(&archive)) {
    return *node;
  }
  throw std::runtime_error(std::string("Expected to the archive to have type ") + expected +
                           " but found '" + archive.type() + "'.");
}

}  // namespace

bool Archive::contains(const std::string&) const {
  throw std::runtime_error("'contains' can only be called on Map archives.");
}

const ArchivePtr& Archive::get(const std::string&) const {
  throw std::runtime_error("'get' can only be called on Map archives.");
}

// Node classes that do not override this appear as 'Unknown' in downcast's message.
std::string Archive::type() const { return "Unknown"; }

const Map& Archive::map() const { return downcast<Map>(*this, "Map"); }

const List& Archive::list() const { return downcast<List>(*this, "List"); }

const ParameterReference& Archive::param() const {
  return downcast<ParameterReference>(*this, "ParameterReference");
}

}  // namespace kestrin::ar
