/*
 * Reads, writes and classifies the metadata file that tells what a directory holds. A lookup first
 * tests that the file exists, then deserializes it and derives the kind from the keys present,
 * handing back both so that the caller need not read the file twice. The refusal turns such a kind
 * into the error text.
 */
#include "search/storage/SavedRetriever.h"

#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"
#include "search/storage/SaveDir.h"
#include "utils/SafeFileIO.h"

namespace kestrin::search {

namespace {

// The first match wins, so the order matters: a tree with "type", "shard_size" and "config" is a
// sharded retriever, and only one that fails the earlier tests is an on-disk index for its
// "config".
SavedKind kindOf(const ar::Archive& metadata) {
  if (metadata.contains("doc_index_type")) {
    return SavedKind::kFinetunableRetriever;
  }
  if (metadata.contains("type") && metadata.contains("shard_size")) {
    return SavedKind::kShardedRetriever;
  }
  if (metadata.contains("config")) {
    return SavedKind::kOnDiskIndex;
  }
  return SavedKind::kOther;
}

// What the directory holds, and the Python call that opens it, if any: the
// sharded retriever has none of its own.
std::pair<std::string, std::string> described(SavedKind kind) {
  switch (kind) {
    case SavedKind::kOnDiskIndex:
      return {"an on-disk index", "OnDiskIndex.load"};
    case SavedKind::kShardedRetriever:
      return {"a sharded retriever", ""};
    case SavedKind::kFinetunableRetriever:
      return {"a finetunable retriever", "FinetunableRetriever.load"};
    default:
      return {"a metadata file that no keyword index wrote", ""};
  }
}

}  // namespace

ar::ArchivePtr readMetadata(const std::string& directory) {
  std::ifstream input =
      util::openInputFile(metadataPath(directory), std::ios::in | std::ios::binary);
  return ar::deserialize(input);
}

void writeMetadata(const std::string& directory, const ar::ArchivePtr& metadata) {
  util::writeFile(metadataPath(directory), "metadata",
                  [&](std::ostream& output) { ar::serialize(metadata, output); });
}

SavedRetriever savedRetriever(const std::string& directory) {
  if (!holdsMetadata(directory)) {
    return {};
  }
  ar::ArchivePtr metadata = readMetadata(directory);
  return {kindOf(*metadata), metadata};
}

bool holdsOnlyMetadata(const std::string& directory) {
  if (!holdsMetadata(directory)) {
    return false;
  }
  // The metadata entry is known to exist here, so a count of one means it is alone; subfolders
  // count as entries too.
  return std::distance(std::filesystem::directory_iterator(directory),
                       std::filesystem::directory_iterator()) == 1;
}

void refuseSavedRetriever(const std::string& directory, SavedKind held, bool other_configuration) {
  const auto& [kind, loader] = described(held);
  std::string message = "The directory '" + directory + "' already holds " + kind;
  if (other_configuration) {
    message += " with another configuration";
  }
  // For kOnDiskIndex the text ends "; open it with OnDiskIndex.load, or choose a new directory."
  message += loader.empty() ? "; choose a new directory."
                            : "; open it with " + loader + ", or choose a new directory.";
  throw std::invalid_argument(message);
}

}  // namespace kestrin::search
