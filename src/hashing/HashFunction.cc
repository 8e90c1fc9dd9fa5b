#include "hashing/HashFunction.h"

#include <stdexcept>

namespace kestrin::hashing {

ar::ArchivePtr HashFunction::toArchive() const {
  throw std::runtime_error("Cannot convert hash function to Archive.");
}

}  // namespace kestrin::hashing
