/*
 * Keeps one process-wide table of archive readers, filled through add and searched through find.
 */
#include "data/TransformationRegistry.h"

#include <stdexcept>

namespace kestrin::data {

TransformationRegistry& TransformationRegistry::instance() {
  // Built on first use, so registrations in other source files work whatever order static objects
  // are initialised in.
  static TransformationRegistry registry;
  return registry;
}

void TransformationRegistry::add(const std::string& tag, Reader reader) {
  if (!_readers.try_emplace(tag, std::move(reader)).second) {
    throw std::logic_error("Transformation type '" + tag + "' is registered twice.");
  }
}

const TransformationRegistry::Reader* TransformationRegistry::find(const std::string& tag) const {
  auto it = _readers.find(tag);
  return it == _readers.end() ? nullptr : &it->second;
}

}  // namespace kestrin::data
