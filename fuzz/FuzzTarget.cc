/*
 * Keeps a map from names to harness bodies, filled by Registration constructors, and runs a body
 * by name.
 */
#include "FuzzTarget.h"

#include <exception>
#include <stdexcept>

namespace kestrin::fuzz {

namespace {

// Built on first use, so Registration objects in other files can add to it during static
// initialisation in any order.
std::map<std::string, Body>& registry() {
  static std::map<std::string, Body> bodies;
  return bodies;
}

}  // namespace

// emplace keeps the first body if a name is registered twice.
Registration::Registration(const char* name, Body body) { registry().emplace(name, body); }

const std::map<std::string, Body>& targets() { return registry(); }

bool runTarget(const std::string& name, std::string_view bytes) {
  auto found = registry().find(name);
  if (found == registry().end()) {
    throw std::invalid_argument("No fuzz harness is named '" + name + "'.");
  }
  // The lookup stays outside the try, so an unknown name throws instead of counting as refused
  // bytes.
  try {
    found->second(bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrin::fuzz
