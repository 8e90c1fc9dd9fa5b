// Cost of taking documents out of the keyword indexes, against the cost of
// indexing them: N synthetic documents indexed in one batch (or in
// --batches equal batches, each onto what the earlier ones indexed), then
// every other id removed in one batch, in memory (one shard, and shards of
// --shard_size as a sharded retriever), and on disk. Removing a share of the
// collection should cost no more than indexing it.
//
//   bench_keyword_remove [--docs N] [--vocabulary V] [--shard_size S]
//                        [--batches B] [--on_disk 0|1] [--dir PATH] [--seed S]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "search/InvertedIndex.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/sharded/ShardedRetriever.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

// Words drawn with Zipf weights 1 / rank, lengths uniform in [5, 60]: a few
// words in most documents, most words in a few, as in running text.
std::vector<std::string> syntheticDocs(uint64_t n_docs, uint64_t vocabulary, uint64_t seed) {
  std::vector<double> cumulative(vocabulary);
  double total = 0;
  for (uint64_t rank = 0; rank < vocabulary; rank++) {
    total += 1.0 / double(rank + 1);
    cumulative[rank] = total;
  }
  std::mt19937 generator(seed);
  std::vector<std::string> docs(n_docs);
  for (auto& doc : docs) {
    auto length = random::uniformInt<uint64_t>(generator, 5, 60);
    for (uint64_t i = 0; i < length; i++) {
      double draw = random::uniformReal<double>(generator, 0, total);
      auto rank = std::lower_bound(cumulative.begin(), cumulative.end(), draw) - cumulative.begin();
      doc += "w" + std::to_string(rank) + " ";
    }
  }
  return docs;
}

struct Timings {
  double index_seconds;
  double remove_seconds;
  uint64_t size_after;
};

Timings timed(search::Retriever& retriever, const std::vector<std::string>& docs,
              uint64_t n_batches) {
  std::vector<std::vector<search::DocId>> ids(n_batches);
  std::vector<std::vector<std::string>> batches(n_batches);
  std::vector<search::DocId> halved;
  for (size_t i = 0; i < docs.size(); i++) {
    size_t batch = i * n_batches / docs.size();
    ids[batch].push_back(i);
    batches[batch].push_back(docs[i]);
    if (i % 2 == 1) {
      halved.push_back(i);
    }
  }
  auto start = std::chrono::steady_clock::now();
  for (uint64_t batch = 0; batch < n_batches; batch++) {
    retriever.index(ids[batch], batches[batch]);
  }
  double index_seconds = bench::secondsSince(start);
  start = std::chrono::steady_clock::now();
  retriever.remove(halved);
  double remove_seconds = bench::secondsSince(start);
  return {index_seconds, remove_seconds, retriever.size()};
}

void printRow(const char* name, uint64_t n_docs, const Timings& timings) {
  std::printf("| %s | %llu | %llu | %.3f | %.3f | %.2f | %llu |\n", name,
              static_cast<unsigned long long>(n_docs), static_cast<unsigned long long>(n_docs / 2),
              timings.index_seconds, timings.remove_seconds,
              timings.remove_seconds / timings.index_seconds,
              static_cast<unsigned long long>(timings.size_after));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n_docs = 60601, vocabulary = 50000, shard_size = 20000, n_batches = 1, on_disk = 1,
           seed = 5;
  std::string dir =
      (std::filesystem::temp_directory_path() / "kestrin_bench_keyword_remove").string();
  bench::parseFlags(argc, argv,
                    {{"--docs", &n_docs},
                     {"--vocabulary", &vocabulary},
                     {"--shard_size", &shard_size},
                     {"--batches", &n_batches},
                     {"--on_disk", &on_disk},
                     {"--dir", &dir},
                     {"--seed", &seed}});

  std::vector<std::string> docs = syntheticDocs(n_docs, vocabulary, seed);
  n_batches = std::clamp<uint64_t>(n_batches, 1, std::max<uint64_t>(n_docs, 1));
  search::IndexConfig config;
  config.tokenizer = search::DefaultTokenizer::make(/* stem= */ false, /* lowercase= */ true);

  std::printf("| index | documents | removed | index s | remove s | remove / index | left |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  {
    search::InvertedIndex index(config);
    printRow("InvertedIndex", n_docs, timed(index, docs, n_batches));
  }
  {
    search::IndexConfig sharded_config = config;
    sharded_config.shard_size = shard_size;
    search::ShardedRetriever sharded(sharded_config);
    printRow("ShardedRetriever (in memory)", n_docs, timed(sharded, docs, n_batches));
  }
  if (on_disk != 0) {
    std::filesystem::remove_all(dir);
    {
      search::OnDiskIndex index(dir, config, /* read_only= */ false, /* write_metadata= */ true);
      printRow("OnDiskIndex", n_docs, timed(index, docs, n_batches));
    }
    std::filesystem::remove_all(dir);
  }
  return 0;
}
