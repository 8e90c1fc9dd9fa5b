// Batches per second that the loader hands out: generated text rows arrive in
// chunks, are hashed into token columns, pass the shuffle buffer and become
// input and label tensors, until the data ends.
//
//   bench_loader [--rows N] [--chunk-rows N] [--batch-size N] [--max-batches N]
//                [--shuffle-buffer N]

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "data/Loader.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/tabular/StringHash.h"

namespace {

using namespace kestrin;

// Rows of a dozen words and a class name, made in memory chunk by chunk, so
// that the timing covers the loader and not file parsing.
class GeneratedText final : public data::ColumnMapIterator {
 public:
  GeneratedText(uint64_t rows, uint64_t chunk_rows) : _rows(rows), _chunk_rows(chunk_rows) {}

  std::optional<data::ColumnMap> next() final {
    if (_position == _rows) {
      return std::nullopt;
    }
    const uint64_t end = std::min(_rows, _position + _chunk_rows);
    std::vector<std::string> texts;
    std::vector<std::string> labels;
    for (uint64_t row = _position; row < end; row++) {
      std::string text;
      for (uint64_t word = 0; word < 12; word++) {
        text += (word ? " w" : "w") + std::to_string((row * 7 + word * 131) % 5000);
      }
      texts.push_back(std::move(text));
      labels.push_back("class" + std::to_string(row % 97));
    }
    _position = end;
    return data::ColumnMap({{"text", data::ValueColumn<std::string>::make(std::move(texts))},
                            {"label", data::ValueColumn<std::string>::make(std::move(labels))}});
  }

  void restart() final { _position = 0; }

  std::string resourceName() const final { return "generated"; }

 private:
  uint64_t _rows;
  uint64_t _chunk_rows;
  uint64_t _position = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 200000;
  uint64_t chunk_rows = 20000;
  uint64_t batch_size = 256;
  uint64_t max_batches = 50;
  uint64_t shuffle_buffer = 64000;
  bench::parseFlags(argc, argv,
                    {{"--rows", &rows},
                     {"--chunk-rows", &chunk_rows},
                     {"--batch-size", &batch_size},
                     {"--max-batches", &max_batches},
                     {"--shuffle-buffer", &shuffle_buffer}});

  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::StringHash>("text", "tokens", 100000, ' ', 42),
      std::make_shared<data::StringHash>("label", "classes", 97, std::nullopt, 42)});
  data::Loader loader(std::make_shared<GeneratedText>(rows, std::max<uint64_t>(chunk_rows, 1)),
                      pipeline, nullptr, {data::OutputColumns("tokens")},
                      {data::OutputColumns("classes")}, batch_size, /* shuffle= */ true,
                      /* verbose= */ false, shuffle_buffer, /* shuffle_seed= */ 1);

  const auto start = std::chrono::steady_clock::now();
  size_t batches = 0;
  size_t rows_out = 0;
  while (auto chunk = loader.next(max_batches)) {
    batches += chunk->first.size();
    for (const auto& batch : chunk->first) {
      rows_out += batch.front()->batchSize();
    }
  }
  const double seconds = bench::secondsSince(start);
  std::printf("loader: %zu batches of %llu, %zu rows: %.3f s, %.0f batches/s, %.0f rows/s\n",
              batches, static_cast<unsigned long long>(batch_size), rows_out, seconds,
              double(batches) / seconds, double(rows_out) / seconds);
  return 0;
}
