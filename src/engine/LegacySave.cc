#include "engine/LegacySave.h"

#include <stdexcept>

namespace kestrin::vorn {

// Throws on every call, so an op's save can end in it.
void refuseLegacySave() {
  throw std::runtime_error(
      "This serialize method should only be used for loading old models, not "
      "saving new ones.");
}

}  // namespace kestrin::vorn
