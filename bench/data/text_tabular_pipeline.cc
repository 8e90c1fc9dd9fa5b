// Rows per second of a featurization pipeline over text and table cells, on
// every core: each generated row holds a short text, three numerical and
// three categorical cells. The text becomes counted unigram features, the
// cells tabular tokens crossed into pair-grams, and those tokens are feature
// hashed, as an auto-model featurizer does.
//
//   bench_text_tabular_pipeline [--rows N] [--chunk-rows N] [--repeats N]

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/tabular/Tabular.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace {

using namespace kestrin;

// Both generateRows and featurizer go through these lists, so the generated columns and the ones
// the pipeline reads stay in step. A name's position also picks its cell formula.
const std::vector<std::string> kNumerical = {"age", "income", "score"};
const std::vector<std::string> kCategorical = {"city", "device", "plan"};

// Rows [begin, end) of the generated table; the same row index always gives
// the same cells.
data::ColumnMap generateRows(uint64_t begin, uint64_t end) {
  std::vector<std::string> text;
  // Cells are gathered per column rather than per row, since a column map is assembled from whole
  // columns.
  std::vector<std::vector<std::string>> numerical(kNumerical.size());
  std::vector<std::vector<std::string>> categorical(kCategorical.size());
  for (uint64_t row = begin; row < end; row++) {
    std::string words;
    for (uint64_t word = 0; word < 12; word++) {
      // Row 10 has W332 as its third word: 70 + 262. Twelve steps of 131 span less than 5000, so
      // no word occurs twice in a row's text.
      words += (word ? " W" : "W") + std::to_string((row * 7 + word * 131) % 5000);
    }
    text.push_back(std::move(words));
    for (size_t c = 0; c < numerical.size(); c++) {
      // Row 400 of the second column gives 400 * 4 % 1000, hence "600.5". Cells run from 0.5 to
      // 999.5, within the 0 and 1000 that featurizer passes for each numerical column.
      numerical[c].push_back(std::to_string((row * (c + 3)) % 1000) + ".5");
    }
    for (size_t c = 0; c < categorical.size(); c++) {
      // The modulus grows with the column, giving at most 50, 100 and 150 distinct values. Row 60
      // of the second column is v77.
      categorical[c].push_back("v" + std::to_string((row + c * 17) % (50 * (c + 1))));
    }
  }
  data::ColumnMap::NamedColumns columns;
  columns["text"] = data::ValueColumn<std::string>::make(std::move(text));
  for (size_t c = 0; c < numerical.size(); c++) {
    columns[kNumerical[c]] = data::ValueColumn<std::string>::make(std::move(numerical[c]));
  }
  for (size_t c = 0; c < categorical.size(); c++) {
    columns[kCategorical[c]] = data::ValueColumn<std::string>::make(std::move(categorical[c]));
  }
  return data::ColumnMap(std::move(columns));
}

// The stages are linked only by column names. FeatureHash reads the "tabular" column that Tabular
// writes, so it has to come after it, while TextTokenizer works on "text" alone.
std::shared_ptr<data::Pipeline> featurizer() {
  std::vector<data::NumericalColumnSpec> numerical;
  for (const auto& name : kNumerical) {
    numerical.emplace_back(name, 0.0, 1000.0, 20);
  }
  std::vector<data::CategoricalColumnSpec> categorical(kCategorical.begin(), kCategorical.end());
  return std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::TextTokenizer>("text", "text_ids", "text_counts",
                                            dataset::NaiveSplitTokenizer::make(),
                                            dataset::NGramEncoder::make(1), true, 100000),
      std::make_shared<data::Tabular>(std::move(numerical), std::move(categorical), "tabular",
                                      true),
      std::make_shared<data::FeatureHash>(std::vector<std::string>{"tabular"}, "tabular_ids",
                                          "tabular_values", 100000)});
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  uint64_t chunk_rows = 100000;
  uint64_t repeats = 1;
  bench::parseFlags(argc, argv,
                    {{"--rows", &rows}, {"--chunk-rows", &chunk_rows}, {"--repeats", &repeats}});
  // A chunk size of 0 would keep the loop below from ever advancing `begin`.
  chunk_rows = std::max<uint64_t>(chunk_rows, 1);

  std::vector<data::ColumnMap> chunks;
  // All chunks are made before the clock starts. The last may be shorter: 250000 rows in chunks of
  // 100000 give 100000, 100000 and 50000.
  for (uint64_t begin = 0; begin < rows; begin += chunk_rows) {
    chunks.push_back(generateRows(begin, std::min(rows, begin + chunk_rows)));
  }
  const auto pipeline = featurizer();
  data::State state;

  // Sums over the repeats as well, so the rate stays per row processed: three repeats of a million
  // rows count as three million.
  size_t featurized = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t repeat = 0; repeat < repeats; repeat++) {
    for (const auto& chunk : chunks) {
      featurized += pipeline->apply(chunk, state).numRows();
    }
  }
  const double seconds = bench::secondsSince(start);
  std::printf(
      "text + tabular pipeline: %zu rows in chunks of %llu, %d threads: %.3f s, "
      "%.0f rows/s\n",
      featurized, static_cast<unsigned long long>(chunk_rows), omp_get_max_threads(), seconds,
      double(featurized) / seconds);
  return 0;
}
