/*
 * Tracks the objects read through shared pointers, so that later ids can refer back to them. A
 * record enters through insert before its body is read and finish clears its mark afterwards;
 * until then find refuses it.
 */
#include "archive/SharedPointerRecords.h"

#include <cereal/details/helpers.hpp>
#include <cereal/details/util.hpp>

#include <stdexcept>

namespace kestrin::ar {

std::string typeName(std::type_index type) { return cereal::util::demangle(type.name()); }

void SharedPointerRecords::insert(uint32_t id, Record record) {
  // emplace keeps the first record when the id is taken, so a repeated id never replaces an object
  // already handed out.
  if (!_records.emplace(id, std::move(record)).second) {
    throw std::runtime_error("Corrupt archive: two objects share the pointer id " +
                             std::to_string(id) + ".");
  }
}

// The id must have been inserted before; at throws for an unknown one.
void SharedPointerRecords::finish(uint32_t id) { _records.at(id).being_read = false; }

const SharedPointerRecords::Record* SharedPointerRecords::find(
    uint32_t id, const std::type_info& requested) const {
  if (id == 0) {
    return nullptr;
  }
  auto found = _records.find(id);
  if (found == _records.end()) {
    throw cereal::Exception(
        "Error while trying to deserialize a smart pointer. Could not find id " +
        std::to_string(id));
  }
  // If the body of object 1 holds a reference to id 1, that reference arrives here with the mark
  // still set and is refused.
  if (found->second.being_read) {
    throw std::runtime_error("Corrupt archive: a pointer to " + typeName(requested) +
                             " refers to an object that is still being read.");
  }
  return &found->second;
}

void SharedPointerRecords::refuseType(const std::type_info& requested, std::type_index stored) {
  throw std::runtime_error("Corrupt archive: a pointer to " + typeName(requested) +
                           " refers to an object of type " + typeName(stored) + ".");
}

}  // namespace kestrin::ar
