/*
 * Checks the way from text lines to batches: the loader reads lines from a source, has a
 * featurizer turn them into rows of vectors, buffers the rows and cuts one dataset of inputs and
 * one of labels from them. Test lines pair i with 100 + i, so a value tells its row and whether
 * input and label stayed together. A loader keeps its buffer and its place in the source between
 * calls, so the order of calls within a test matters.
 */
#include "dataset/loaders/DatasetLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "dataset/TestBlocks.h"
#include "dataset/featurizers/TabularFeaturizer.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::named;
using testing::NumberColumnsBlock;
using testing::numbered;
using testing::VectorDataSource;

std::vector<std::string> numberLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; i++) {
    lines.push_back(std::to_string(i) + "," + std::to_string(100 + i));
  }
  return lines;
}

// Inputs from column 0, labels from column 1.
FeaturizerPtr twoColumnFeaturizer(bool has_header = false) {
  auto column = [&](uint32_t number, const std::string& name) {
    auto columns = has_header ? named({name}) : numbered({number});
    return BlockGroup({std::make_shared<NumberColumnsBlock>(columns, true)});
  };
  return std::make_shared<TabularFeaturizer>(
      std::vector<BlockGroup>{column(0, "x"), column(1, "y")}, has_header);
}

// The internal batch size of 3 does not divide the batches of 4 that several tests ask for, so a
// batch has to be cut from rows of more than one read.
DatasetLoader unshuffledLoader(std::vector<std::string> lines, bool has_header = false) {
  return DatasetLoader(std::make_shared<VectorDataSource>(std::move(lines)),
                       twoColumnFeaturizer(has_header), false, DatasetShuffleConfig(0, 1),
                       /* internal_batch_size= */ 3);
}

// The first activation of every vector of every batch.
std::vector<std::vector<float>> batchValues(const InMemoryDataset& dataset) {
  std::vector<std::vector<float>> values;
  for (const VornBatch& batch : dataset.batches()) {
    values.emplace_back();
    for (const VornVector& vector : batch.vectors) {
      values.back().push_back(vector.activations[0]);
    }
  }
  return values;
}

TEST(DatasetLoader, CutsEqualBatchesAcrossLoads) {
  DatasetLoader loader = unshuffledLoader(numberLines(10));
  // Eight of the ten rows fill two batches of four. Rows 8 and 9 wait for the next load, which
  // gives them as one short batch, and the load after that reports the end with nullopt.
  auto first = loader.loadSome(4, 2, false);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(batchValues(*first->at(0)),
            (std::vector<std::vector<float>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
  EXPECT_EQ(batchValues(*first->at(1)),
            (std::vector<std::vector<float>>{{100, 101, 102, 103}, {104, 105, 106, 107}}));
  auto second = loader.loadSome(4, 2, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(batchValues(*second->at(0)), (std::vector<std::vector<float>>{{8, 9}}));
  EXPECT_EQ(loader.loadSome(4, 2, false), std::nullopt);

  DatasetLoader whole = unshuffledLoader(numberLines(10));
  auto all = whole.loadAll(4, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->numBatches(), 3u);
  EXPECT_EQ(all[0]->len(), 10u);
  EXPECT_EQ(all[0]->batchSize(), 4u);
  EXPECT_EQ(batchValues(*all[1]).back(), (std::vector<float>{108, 109}));
}

TEST(DatasetLoader, LoadsNothingForEmptyBatchesOrNoBatches) {
  DatasetLoader loader = unshuffledLoader(numberLines(10));
  // The calls share one loader, so a row lost by an earlier call would show in the final count of
  // 10. Where loadSome returns nullopt, loadAll throws.
  EXPECT_EQ(loader.loadSome(4, 0, false), std::nullopt);
  EXPECT_EQ(loader.loadSome(0, 3, false), std::nullopt);
  expectError<std::invalid_argument>([&] { loader.loadAll(0, false); },
                                     "Did not find any data to load from the data source.");
  // No batches read nothing; empty batches left every row buffered.
  EXPECT_EQ(loader.loadAll(100, false)[0]->len(), 10u);
}

TEST(DatasetLoader, ServesBufferedRowsFirstAfterARestart) {
  auto source = std::make_shared<VectorDataSource>(numberLines(7));
  DatasetLoader loader(source, twoColumnFeaturizer(), false, DatasetShuffleConfig(2, 1), 3);
  auto first = loader.loadSome(2, 1, false);
  EXPECT_EQ(batchValues(*first->at(0)), (std::vector<std::vector<float>>{{0, 1}}));
  // The restart rewinds the source but keeps the buffer. The next load gives rows 2 to 5, the
  // inserted row, then 0 to 6 afresh: 4 + 1 + 7 = 12.
  loader.restart();
  loader.insertIntoBuffer({VornVector::makeDenseVector({-1}), VornVector::makeDenseVector({-2})});
  auto rest = loader.loadAll(20, false);
  EXPECT_EQ(batchValues(*rest[0]),
            (std::vector<std::vector<float>>{{2, 3, 4, 5, -1, 0, 1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(batchValues(*rest[1])[0][4], -2);
  EXPECT_EQ(source->restarts(), 1u);
}

TEST(DatasetLoader, ReadsTheHeaderOnceAndResolvesNamesEveryLoad) {
  // The header puts y first, so x is the second column and gives 6 and 8. Going by position would
  // give 5 and 7.
  std::vector<std::string> lines{"y,x", "5,6", "7,8"};
  DatasetLoader loader = unshuffledLoader(lines, true);
  auto loaded = loader.loadAll(10, false);
  EXPECT_EQ(batchValues(*loaded[0]), (std::vector<std::vector<float>>{{6, 8}}));
  EXPECT_EQ(batchValues(*loaded[1]), (std::vector<std::vector<float>>{{5, 7}}));
  loader.restart();
  // Two rows and not three, because the restart takes the header line off again before rows are
  // read.
  EXPECT_EQ(loader.loadAll(10, false)[0]->len(), 2u);
  loader.restart();
  const auto maps = loader.loadMapInputs(1, "phrase", "x");
  EXPECT_EQ(maps, (std::vector<MapInputBatch>{{{{"phrase", "6"}}}, {{{"phrase", "8"}}}}));
}

// Gives its lines once: after a restart it is empty.
class OnceSource final : public DataSource {
 public:
  explicit OnceSource(std::vector<std::string> lines) : _lines(std::move(lines)) {}

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  std::optional<std::string> nextLine() final {
    // The flag is tested before the position, so a restart also drops lines not yet read.
    if (_emptied || _position == _lines.size()) {
      return std::nullopt;
    }
    return _lines[_position++];
  }

  std::string resourceName() final { return "once"; }

  void restart() final { _emptied = true; }

 private:
  std::vector<std::string> _lines;
  size_t _position = 0;
  bool _emptied = false;
};

TEST(DatasetLoader, RefusesASourceWithoutItsHeader) {
  expectError<std::invalid_argument>([] { unshuffledLoader({}, true); }, "Cannot read empty file.");
  // Construction uses up the one line as the header. The restart asks for a header again and finds
  // the source empty.
  DatasetLoader loader(std::make_shared<OnceSource>(std::vector<std::string>{"x,y"}),
                       twoColumnFeaturizer(true), false);
  expectError<std::invalid_argument>([&] { loader.restart(); }, "Cannot read empty file.");
  // Without a header to read, an emptied source restarts quietly.
  DatasetLoader headerless(std::make_shared<OnceSource>(numberLines(1)), twoColumnFeaturizer(),
                           false);
  headerless.restart();
}

TEST(DatasetLoader, ShufflesEveryRowExactlyOnce) {
  auto load = [](uint32_t seed) {
    DatasetLoader loader(std::make_shared<VectorDataSource>(numberLines(100)),
                         twoColumnFeaturizer(), true, DatasetShuffleConfig(10, seed), 7);
    auto all = loader.loadAll(8, false);
    std::vector<float> inputs;
    for (const auto& batch : batchValues(*all[0])) {
      inputs.insert(inputs.end(), batch.begin(), batch.end());
    }
    std::vector<float> labels;
    for (const auto& batch : batchValues(*all[1])) {
      labels.insert(labels.end(), batch.begin(), batch.end());
    }
    // Both lists were flattened the same way, so index i is one row in each. A shuffle that moved
    // inputs and labels apart would break the difference of 100.
    for (size_t i = 0; i < inputs.size(); i++) {
      EXPECT_EQ(labels[i], inputs[i] + 100);
    }
    return inputs;
  };
  const std::vector<float> order = load(5);
  EXPECT_EQ(load(5), order);
  // Sorted, the inputs must be 0 to 99, which rules out lost or doubled rows. Unsorted they must
  // differ from that, and the fixed seed keeps this outcome the same from run to run.
  std::vector<float> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<float> expected(100);
  for (int i = 0; i < 100; i++) {
    expected[i] = i;
  }
  EXPECT_EQ(sorted, expected);
  EXPECT_NE(order, expected);
}

TEST(DatasetLoader, ReportsWhatItLoadedAndItsDimensions) {
  DatasetLoader loader = unshuffledLoader(numberLines(10));
  ::testing::internal::CaptureStdout();
  // The report goes to standard output, so the capture has to begin before this load and end after
  // it. Ten rows in batches of 4 give the 3 batches it names.
  loader.loadAll(4, true);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      output, std::regex("loaded data \\| source 'lines' \\| vectors 10 \\| batches 3 \\| time "
                         "[0-9.e-]+s \\| complete\n\n")))
      << output;
  EXPECT_EQ(loader.getInputDim(), 1u);
  EXPECT_EQ(loader.getLabelDim(), 1u);

  // One block group means one dataset, so there is no second entry to take a label dimension from.
  // The loader can still be built; asking for the dimension is what throws.
  DatasetLoader one_dataset(
      std::make_shared<VectorDataSource>(numberLines(1)),
      std::make_shared<TabularFeaturizer>(std::vector<BlockGroup>{BlockGroup()}), false);
  try {
    one_dataset.getLabelDim();
    FAIL() << "a one-dataset featurizer has no label dimension";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "vector");
  }
}

}  // namespace
}  // namespace kestrin::dataset
