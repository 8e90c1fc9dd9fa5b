// Rows per second that the CSV and JSON-lines row iterators turn into column
// maps: generated files go through the file source and the iterator, chunk by
// chunk, until the data ends.
//
//   bench_row_iterators [--rows N] [--rows-per-load N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/BenchFlags.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/iterators/CsvIterator.h"
#include "data/iterators/JsonIterator.h"
#include "dataset/FileDataSource.h"
#include "utils/SafeFileIO.h"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

// The process id separates concurrent runs, and the extension separates the two files of one run.
std::filesystem::path tempPath(const char* extension) {
  return std::filesystem::temp_directory_path() /
         ("kestrin_bench_rows_" + std::to_string(::getpid()) + extension);
}

void writeCsv(const std::filesystem::path& path, size_t rows) {
  util::writeFile(path.string(), "CSV rows", [&](std::ostream& out) {
    out << "id,label,text,score\n";
    for (size_t r = 0; r < rows; r++) {
      // Row 20 becomes 20,3,"words of row 20, quoted",20. The comma within the quotes makes the
      // reader honour quoting.
      out << r << ',' << r % 17 << ",\"words of row " << r << ", quoted\"," << r % 1000 << '\n';
    }
  });
}

// Each row is one JSON object on its own line, pieced together from raw strings around the
// numbers. Row 20 gives id 20, tokens [6,9,7], the text "words of row 20" and tags ["a","0"].
void writeJsonLines(const std::filesystem::path& path, size_t rows) {
  util::writeFile(path.string(), "JSON lines", [&](std::ostream& out) {
    for (size_t r = 0; r < rows; r++) {
      out << R"({"id":)" << r << R"(,"tokens":[)" << r % 7 << ',' << r % 11 << ',' << r % 13
          << R"(],"text":"words of row )" << r << R"(","tags":["a",")" << r % 5 << R"("]})" << '\n';
    }
  });
}

// Drains the iterator through its base interface, so both formats are timed by the same loop. The
// iterator arrives already built, which leaves its construction out of the time. The file must
// still exist on return from the loop, because its size is read then.
void report(const char* name, data::ColumnMapIterator& iterator,
            const std::filesystem::path& path) {
  const auto start = Clock::now();
  size_t rows = 0;
  // Each chunk is dropped before the next is loaded, so the whole table is never held here at
  // once.
  while (auto chunk = iterator.next()) {
    rows += chunk->numRows();
  }
  const double seconds = bench::secondsSince(start);
  const double megabytes = double(std::filesystem::file_size(path)) / 1e6;
  std::printf("%-5s %zu rows, %.1f MB: %.3f s, %.0f rows/s, %.1f MB/s\n", name, rows, megabytes,
              seconds, double(rows) / seconds, megabytes / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 500000;
  uint64_t rows_per_load = 100000;
  bench::parseFlags(argc, argv, {{"--rows", &rows}, {"--rows-per-load", &rows_per_load}});

  const auto csv = tempPath(".csv");
  writeCsv(csv, rows);
  data::CsvIterator csv_rows(csv.string(), ',', rows_per_load);
  report("csv", csv_rows, csv);
  std::filesystem::remove(csv);

  const auto json = tempPath(".jsonl");
  writeJsonLines(json, rows);
  // These names match the keys writeJsonLines writes, so a key renamed there has to change here
  // too.
  data::JsonIterator json_rows(std::make_shared<dataset::FileDataSource>(json.string()),
                               {"id", "tokens", "text", "tags"}, rows_per_load);
  report("json", json_rows, json);
  std::filesystem::remove(json);
  return 0;
}
