// The files beside a keyword index's postings: the in-memory id map of a
// finetunable retriever and the "metadata" tree of an on-disk index, a
// sharded or a finetunable retriever, whose configuration builds every
// shard.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "search/IndexConfig.h"
#include "search/InvertedIndex.h"
#include "search/id_maps/InMemoryIdMap.h"
#include "search/storage/SaveDir.h"
#include "search/storage/SavedRetriever.h"

namespace kestrin::fuzz {
namespace {

// The map loads only from a file; one per process keeps parallel fuzzing
// jobs apart.
std::string scratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("kestrin-fuzz-" + std::to_string(getpid()) + "-" + name))
      .string();
}

void fuzzIdMap(std::string_view bytes) {
  const std::string path = scratchPath("id-map");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto map = search::InMemoryIdMap::load(path);
  const uint64_t key = map->maxKey();
  map->put(key + 1, {key, 7});
  map->get(key + 1);
  map->deleteValue(7);
  map->deleteValue(key);
  map->save(path);
}

// Read from a folder, as the constructors that reopen a folder and the
// loaders read it, telling the kinds of retriever apart by their keys.
void fuzzIndexMetadata(std::string_view bytes) {
  const std::string folder = scratchPath("metadata");
  std::filesystem::create_directories(folder);
  {
    std::ofstream file(search::metadataPath(folder), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const search::SavedRetriever saved = search::savedRetriever(folder);
  if (saved.kind == search::SavedKind::kFinetunableRetriever) {
    for (const char* key : {"doc_index_type", "query_index_type", "query_to_docs_map_type"}) {
      saved.metadata->getAs<std::string>(key);
    }
    saved.metadata->getAs<float>("lambda");
    saved.metadata->getAs<uint64_t>("min_top_docs");
    saved.metadata->getAs<uint64_t>("top_queries");
    return;
  }
  if (saved.kind == search::SavedKind::kShardedRetriever) {
    saved.metadata->getAs<std::string>("type");
    saved.metadata->getAs<uint64_t>("shard_size");
  }
  const auto config = search::IndexConfig::fromArchive(*saved.metadata->get("config"));
  search::InvertedIndex index(config);
  index.index({1, 2}, {"fuzzing reads every byte", "every byte twice"});
  index.query("fuzzing every byte", 5, /* parallelize= */ false);
  search::sameConfig(config, search::IndexConfig());
  search::sameTokenizer(config, search::IndexConfig());
  writeTree(config.toArchive());
}

void fuzzKeywordIndexFiles(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    fuzzIndexMetadata(bodyOf(bytes));
  } else {
    fuzzIdMap(bodyOf(bytes));
  }
}

const Registration kTarget("keyword_index_files", fuzzKeywordIndexFiles);

}  // namespace
}  // namespace kestrin::fuzz
