// Featurizing throughput of the block pipeline: generated CSV rows (an id,
// a ten-word text and a number) through a unigram text block and two
// placeholder blocks, in chunks of the dataset loader's size, with the rows
// of each chunk on the OpenMP pool against the calling thread alone.
//
//   bench_tabular_featurizer [--rows R] [--vocabulary V] [--dim D] [--seed S]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/BenchFlags.h"
#include "dataset/blocks/PlaceholderBlock.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

// Each token of its column, hashed into the block's width, as a text block
// with unigrams writes it.
class UnigramBlock final : public dataset::Block {
 public:
  UnigramBlock(dataset::ColumnIdentifier column, uint32_t dim)
      : _column(std::move(column)), _dim(dim) {}

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }

  dataset::Explanation explainFeature(uint32_t index, const dataset::ColumnarInputSample&) final {
    return {_column, std::to_string(index)};
  }

  void writeSegment(const dataset::ColumnarInputSample& row,
                    dataset::SegmentedFeatureVector& vector) final {
    for (uint32_t token : _tokenizer.tokenize(row.column(_column))) {
      vector.addSparseFeatureToSegment(token % _dim, 1);
    }
  }

  std::vector<dataset::ColumnIdentifier*> columnIdentifiers() final { return {&_column}; }

 private:
  dataset::ColumnIdentifier _column;
  uint32_t _dim;
  dataset::NaiveSplitTokenizer _tokenizer{' '};
};

std::vector<std::string> generateRows(uint64_t rows, uint64_t vocabulary, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::string> lines;
  lines.reserve(rows);
  for (uint64_t row = 0; row < rows; row++) {
    std::string line = std::to_string(row) + ",";
    for (int word = 0; word < 10; word++) {
      line += (word == 0 ? "w" : " w") +
              std::to_string(random::uniformInt<uint64_t>(generator, 0, vocabulary - 1));
    }
    line += "," + std::to_string(random::uniformInt<uint32_t>(generator, 0, 999));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000, vocabulary = 50000, dim = 100000, seed = 7;
  bench::parseFlags(
      argc, argv,
      {{"--rows", &rows}, {"--vocabulary", &vocabulary}, {"--dim", &dim}, {"--seed", &seed}});

  // Cut into the loader's chunks up front, so that only featurizing is timed.
  std::vector<std::string> lines = generateRows(rows, vocabulary, static_cast<uint32_t>(seed));
  std::vector<std::vector<std::string>> chunks;
  for (size_t begin = 0; begin < lines.size();
       begin += dataset::DatasetLoader::kInternalBatchSize) {
    const size_t end = std::min(lines.size(), begin + dataset::DatasetLoader::kInternalBatchSize);
    chunks.emplace_back(std::make_move_iterator(lines.begin() + begin),
                        std::make_move_iterator(lines.begin() + end));
  }
  std::printf("%-10s %12s %12s %14s %12s\n", "mode", "seconds", "cpu seconds", "rows/s",
              "features");
  for (bool parallel : {true, false}) {
    std::vector<dataset::BlockGroup> groups;
    groups.emplace_back(std::vector<dataset::BlockPtr>{
        std::make_shared<dataset::PlaceholderBlock>("id", 1, false, dataset::ColumnIdentifier(0)),
        std::make_shared<UnigramBlock>(dataset::ColumnIdentifier(1), static_cast<uint32_t>(dim)),
        std::make_shared<dataset::PlaceholderBlock>("number", 1, false,
                                                    dataset::ColumnIdentifier(2))});
    dataset::TabularFeaturizer featurizer(std::move(groups), false, ',', parallel);

    uint64_t features = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    for (const auto& chunk : chunks) {
      const auto vectors = featurizer.featurize(chunk);
      for (const VornVector& vector : vectors.front()) {
        features += vector.len;
      }
    }
    const double seconds = bench::secondsSince(start);
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("%-10s %12.3f %12.3f %14.0f %12llu\n", parallel ? "parallel" : "serial", seconds,
                cpu_seconds, static_cast<double>(rows) / seconds,
                static_cast<unsigned long long>(features));
  }
  return 0;
}
