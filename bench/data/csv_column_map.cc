// CSV lines per second read into a column map: a generated file of string
// fields (every fourth one quoted around a delimiter) goes through the file
// source, the CSV record joiner and ColumnMap::fromDelimitedSource.
//
//   bench_csv_column_map [--rows N] [--cols N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/BenchFlags.h"
#include "data/columns/ColumnMap.h"
#include "dataset/CsvDataSource.h"
#include "dataset/FileDataSource.h"
#include "utils/SafeFileIO.h"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

void writeCsv(const std::filesystem::path& path, size_t rows, size_t cols) {
  util::writeFile(path.string(), "CSV rows", [&](std::ostream& out) {
    // The header row adds one line to the file beyond `rows`.
    for (size_t c = 0; c < cols; c++) {
      out << (c ? "," : "") << "col" << c;
    }
    out << '\n';
    for (size_t r = 0; r < rows; r++) {
      for (size_t c = 0; c < cols; c++) {
        if (c) {
          out << ',';
        }
        // With the default ten columns, columns 3 and 7 are quoted. The comma inside the quotes
        // belongs to the field, so splitting at every comma would yield too many fields.
        if (c % 4 == 3) {
          out << "\"text " << r << ", part " << c << "\"";
        } else {
          // Numbering cells row by row makes each plain value unique: row 2, column 5 of ten holds
          // 25.
          out << r * cols + c;
        }
      }
      out << '\n';
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  uint64_t cols = 10;
  bench::parseFlags(argc, argv, {{"--rows", &rows}, {"--cols", &cols}});
  // The process id keeps runs that overlap from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrin_bench_csv_" + std::to_string(::getpid()) + ".csv");
  writeCsv(path, rows, cols);
  // The size is needed for the report, which is printed after the file has been removed.
  const auto bytes = std::filesystem::file_size(path);

  // The clock also covers opening the source, not only the reading.
  auto start = Clock::now();
  auto file = std::make_shared<dataset::FileDataSource>(path.string());
  dataset::CsvDataSource records(file, ',');
  auto map = data::ColumnMap::fromDelimitedSource(records, ',');
  const double parse = bench::secondsSince(start);

  start = Clock::now();
  map.shuffle(7);
  const double shuffle = bench::secondsSince(start);

  std::filesystem::remove(path);
  std::printf("rows %zu, columns %zu, %.1f MB\n", map.numRows(), map.columns().size(),
              double(bytes) / 1e6);
  // Lines per second counts data rows without the header, while MB/s uses the whole file's bytes.
  std::printf("parse into column map: %.3f s, %.0f lines/s, %.1f MB/s\n", parse,
              double(rows) / parse, double(bytes) / 1e6 / parse);
  std::printf("shuffle column map:    %.3f s\n", shuffle);
  return 0;
}
