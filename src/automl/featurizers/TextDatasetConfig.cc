/*
 * Converts the config to and from an archive map, so both functions must agree on the key names.
 * An unset delimiter writes no key, which is why reading it goes through getOpt.
 */
#include "automl/featurizers/TextDatasetConfig.h"

#include "archive/ArchiveTree.h"

namespace kestrin::automl {

ar::ArchivePtr TextDatasetConfig::toArchive() const {
  auto map = ar::Map::make();
  map->set("text_column", ar::str(text_column));
  map->set("label_column", ar::str(label_column));
  if (label_delimiter) {
    map->set("label_delimiter", ar::character(*label_delimiter));
  }
  return map;
}

TextDatasetConfig TextDatasetConfig::fromArchive(const ar::Archive& archive) {
  return {archive.getAs<std::string>("text_column"), archive.getAs<std::string>("label_column"),
          archive.getOpt<char>("label_delimiter")};
}

}  // namespace kestrin::automl
