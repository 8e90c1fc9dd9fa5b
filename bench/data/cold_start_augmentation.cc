// Rows per second of the variable-length cold-start augmentation over
// documents of a short title and a long body, and the share of that time
// spent counting what it will allocate before it starts.
//
//   bench_cold_start_augmentation [--rows N] [--body-words N] [--repeats N]

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"

namespace {

using namespace kestrin;

// Word number `word` of a row is (row * stride + word * 131) % 20000, so a text depends only on
// its arguments and reruns get the same input. Row 2 with stride 7 begins "w14 w145". Because 131
// and 20000 share no factor, a text repeats no word before its 20001st.
std::string words(uint64_t row, uint64_t count, uint64_t stride) {
  std::string text;
  for (uint64_t word = 0; word < count; word++) {
    text += (word ? " w" : "w") + std::to_string((row * stride + word * 131) % 20000);
  }
  return text;
}

data::ColumnMap documents(uint64_t rows, uint64_t body_words) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  for (uint64_t row = 0; row < rows; row++) {
    // The strides 7 and 13 start a row's title and body at different words: row 1 gets w7 and w13.
    titles.push_back(words(row, 6, 7));
    bodies.push_back(words(row, body_words, 13));
  }
  return data::ColumnMap({{"title", data::ValueColumn<std::string>::make(std::move(titles))},
                          {"body", data::ValueColumn<std::string>::make(std::move(bodies))}});
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 20000;
  uint64_t body_words = 150;
  uint64_t repeats = 3;
  bench::parseFlags(argc, argv,
                    {{"--rows", &rows}, {"--body-words", &body_words}, {"--repeats", &repeats}});
  // Built once ahead of the timers, so generating text costs no measured time, and every repeat
  // works on the same columns.
  const data::ColumnMap columns = documents(rows, body_words);
  const data::VariableLengthColdStart augmentation({"title"}, {"body"}, "text",
                                                   data::VariableLengthConfig(), 7);
  for (uint64_t repeat = 0; repeat < repeats; repeat++) {
    auto start = std::chrono::steady_clock::now();
    const auto counted = augmentation.augmentedBytes(columns);
    const double counting = bench::secondsSince(start);
    // The clock restarts here, so the separate count above stays out of the apply time it is
    // compared with.
    start = std::chrono::steady_clock::now();
    // A fresh state per repeat keeps one run from handing anything to the next.
    data::State state;
    const data::ColumnMap out = augmentation.apply(columns, state);
    const double applying = bench::secondsSince(start);
    std::printf(
        "rows %lu -> %lu texts: apply %.3f s (%.0f rows/s), counting alone %.3f s (%.1f%%), "
        "counted %.0f MB\n",
        rows, out.numRows(), applying, rows / applying, counting, 100 * counting / applying,
        counted.bytes / 1e6);
  }
}
