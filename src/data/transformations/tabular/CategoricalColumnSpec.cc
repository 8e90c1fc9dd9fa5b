/*
 * Turns categorical cells into 32-bit tokens with a salted hash; the salt is archived beside the
 * name, so reading it back derives nothing anew.
 */
#include "data/transformations/tabular/CategoricalColumnSpec.h"

#include "archive/ArchiveTree.h"
#include "data/transformations/tabular/TabularColumnSalt.h"
#include "hashing/MurmurHash.h"

namespace kestrin::data {

// Reads this->name because the parameter has already been moved from; this needs name to stay
// declared before salt.
CategoricalColumnSpec::CategoricalColumnSpec(std::string name)
    : name(std::move(name)), salt(tabularColumnSalt(this->name)) {}

CategoricalColumnSpec::CategoricalColumnSpec(std::string name, uint32_t salt)
    : name(std::move(name)), salt(salt) {}

CategoricalColumnSpec::CategoricalColumnSpec(const ar::Archive& archive)
    : CategoricalColumnSpec(archive.getAs<std::string>("name"),
                            static_cast<uint32_t>(archive.getAs<uint64_t>("salt"))) {}

ar::ArchivePtr CategoricalColumnSpec::toArchive() const {
  auto map = ar::Map::make();
  map->set("name", ar::str(name));
  map->set("salt", ar::u64(salt));
  return map;
}

uint32_t CategoricalColumnSpec::token(const std::string& cell) const {
  return hashing::MurmurHash(cell.data(), static_cast<uint32_t>(cell.size()), salt);
}

}  // namespace kestrin::data
