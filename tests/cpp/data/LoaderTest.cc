/*
 * Drives a Loader over small in-memory sources and checks which rows come out, in what order and
 * how the calls end. A source yields column maps chunk by chunk, the loader transforms them and
 * buffers rows it has not handed out yet, then serves them as tensor batches through next and all,
 * or as one column map through nextColumnMap. makeLoader fills in the constructor arguments and
 * drain gathers the ids of each call. Ids count up from 0 in source order, so comparing id lists
 * exposes lost, repeated or reordered rows. A loader that has run dry answers with an empty
 * optional, and restart begins another pass.
 */
#include "data/Loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/TestTransformations.h"
#include "common/VectorDataSource.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/tabular/StringHash.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Ids = std::vector<uint32_t>;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

// Rows 0 .. n - 1 in chunks, made afresh on every pass because loaders spend
// the chunks they read: "id" (a token of dimension n), "weight" (id / 2) and
// "note", which no tensor needs.
class RangeIterator final : public ColumnMapIterator {
 public:
  RangeIterator(uint32_t num_rows, uint32_t rows_per_chunk)
      : _num_rows(num_rows), _rows_per_chunk(rows_per_chunk) {}

  std::optional<ColumnMap> next() final {
    // Equality is enough because the end of a chunk is capped at _num_rows, so the position cannot
    // step past it. With zero rows the first call already ends the pass.
    if (_position == _num_rows) {
      return std::nullopt;
    }
    // The last chunk may be short: 10 rows in chunks of 3 give 0-2, 3-5, 6-8 and then 9 alone.
    const uint32_t end = std::min(_num_rows, _position + _rows_per_chunk);
    std::vector<uint32_t> ids;
    std::vector<float> weights;
    for (uint32_t id = _position; id < end; id++) {
      ids.push_back(id);
      weights.push_back(float(id) / 2);
    }
    _position = end;
    // Counts chunks handed out, not the final call that finds no data, so tests can tell how far
    // ahead a loader has read.
    _chunks_read++;
    // Must come before ids is moved into its column below, since its size is read here.
    std::vector<std::string> notes(ids.size(), "note");
    return ColumnMap({{"id", ValueColumn<uint32_t>::make(std::move(ids), _num_rows)},
                      {"weight", ValueColumn<float>::make(std::move(weights))},
                      {"note", ValueColumn<std::string>::make(std::move(notes))}});
  }

  // Leaves _chunks_read alone, so that count runs on over several passes.
  void restart() final { _position = 0; }

  // The loader quotes this name when all() finds nothing to load.
  std::string resourceName() const final { return "range"; }

  size_t chunksRead() const { return _chunks_read; }

 private:
  uint32_t _num_rows;
  uint32_t _rows_per_chunk;
  uint32_t _position = 0;
  size_t _chunks_read = 0;
};

// Defaults for makeLoader; a test names just the fields it changes, in the order they are declared
// here. With a buffer size of 0 the loader need not hold rows beyond those asked for.
struct Options {
  size_t batch_size = 4;
  bool shuffle = false;
  size_t shuffle_buffer_size = 0;
  uint32_t seed = 7;
};

// Inputs take their values from "weight" while labels name no values column. Both read "id", which
// lets a test match the two sides row by row.
std::vector<OutputColumns> inputs() { return {OutputColumns("id", "weight")}; }
std::vector<OutputColumns> labels() { return {OutputColumns("id")}; }

Loader makeLoader(std::shared_ptr<ColumnMapIterator> iterator, Options options,
                  TransformationPtr transformation = std::make_shared<testing::Unexplained>()) {
  return Loader(std::move(iterator), std::move(transformation), nullptr, inputs(), labels(),
                options.batch_size, options.shuffle, /* verbose= */ false,
                options.shuffle_buffer_size, options.seed);
}

// The ids of every row the loader hands out, call by call, until it is dry.
std::vector<Ids> drain(Loader& loader, size_t max_batches) {
  std::vector<Ids> calls;
  // Needs max_batches above 0: a request for zero batches returns an empty map while rows remain,
  // so this loop would not end.
  while (auto rows = loader.nextColumnMap(max_batches)) {
    calls.push_back(valuesOf<uint32_t>(*rows, "id"));
  }
  return calls;
}

// Half-open, so range(2, 6) is 2, 3, 4, 5. The end must not lie below first, or the unsigned
// difference wraps to a huge size.
Ids range(uint32_t first, uint32_t end) {
  Ids ids(end - first);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

TEST(Loader, HandsOutBatchesUntilTheDataEnds) {
  auto loader = makeLoader(std::make_shared<RangeIterator>(10, 3), {});
  std::vector<size_t> sizes;
  // Ten rows in batches of 4 take three calls, the last one holding the 2 rows left over.
  for (int call = 0; call < 3; call++) {
    auto batches = loader.next(1);
    ASSERT_TRUE(batches.has_value());
    auto& [input_batches, label_batches] = *batches;
    ASSERT_EQ(input_batches.size(), 1u);
    ASSERT_EQ(label_batches.size(), 1u);
    // The first index picks the batch and the second the output record. Equal ids show that inputs
    // and labels were cut from the same rows.
    EXPECT_EQ(testing::tensorIds(*input_batches[0][0]), testing::tensorIds(*label_batches[0][0]));
    sizes.push_back(input_batches[0][0]->batchSize());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_FALSE(loader.next(1).has_value());
  // Running dry is a normal end for next, but all() treats having nothing to give as an error.
  expectError<std::invalid_argument>([&] { loader.all(); }, "Could not load data from 'range'.");
}

TEST(Loader, KeepsOnlyTheTensorColumnsAndTheSourceOrderWithoutShuffling) {
  auto iterator = std::make_shared<RangeIterator>(20, 3);
  auto loader = makeLoader(iterator, {.batch_size = 2, .shuffle_buffer_size = 5});

  auto first = loader.nextColumnMap(1);
  ASSERT_TRUE(first.has_value());
  auto names = first->columns();
  // Sorted first so that the check does not depend on the order in which the map lists its
  // columns.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "weight"}));
  EXPECT_EQ(valuesOf<float>(*first, "weight"), (std::vector<float>{0, 0.5F}));
  // Two rows asked for and five held beyond them: three chunks of three.
  EXPECT_EQ(iterator->chunksRead(), 3u);

  std::vector<Ids> expected = {range(0, 2)};
  // After the first 2 rows each call takes two batches of 2: 2-5, 6-9, 10-13, 14-17, and then the
  // short 18-19.
  for (uint32_t id = 2; id < 20; id += 4) {
    expected.push_back(range(id, std::min(id + 4, 20u)));
  }
  auto calls = drain(loader, 2);
  calls.insert(calls.begin(), valuesOf<uint32_t>(*first, "id"));
  EXPECT_EQ(calls, expected);
}

TEST(Loader, ShufflesTheWholeBufferReproduciblyBySeed) {
  auto order = [](uint32_t seed) {
    // A call takes 2 * 5 rows and wants 20 more in the buffer, 30 in all. Chunks of 7 reach that
    // after five reads, so the first call draws from ids 0 to 34.
    auto loader =
        makeLoader(std::make_shared<RangeIterator>(50, 7),
                   {.batch_size = 5, .shuffle = true, .shuffle_buffer_size = 20, .seed = seed});
    Ids ids;
    for (const auto& call : drain(loader, 2)) {
      EXPECT_LE(call.size(), 10u);
      ids.insert(ids.end(), call.begin(), call.end());
    }
    return ids;
  };
  const auto shuffled = order(3);
  // Each call of order builds a new loader and source, so the seed alone decides whether two
  // orders agree.
  EXPECT_EQ(shuffled, order(3));
  EXPECT_NE(shuffled, order(4));
  EXPECT_NE(shuffled, range(0, 50));
  auto sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, the ids must be exactly 0 to 49, which rules out a row dropped or served twice by
  // the shuffle.
  EXPECT_EQ(sorted, range(0, 50));
  // A buffer of 20 beyond the 10 rows taken keeps late rows out of the first call.
  EXPECT_TRUE(
      std::all_of(shuffled.begin(), shuffled.begin() + 10, [](uint32_t id) { return id < 35; }));
}

TEST(Loader, BatchLimitsOfZeroAndOfEverything) {
  auto loader = makeLoader(std::make_shared<RangeIterator>(10, 3), {.shuffle_buffer_size = 4});
  // A limit of zero is answered with a value that holds no batches, because rows remain. An empty
  // optional would wrongly say that the data has ended.
  auto none = loader.next(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.empty());
  EXPECT_TRUE(none->second.empty());
  auto empty_map = loader.nextColumnMap(0);
  ASSERT_TRUE(empty_map.has_value());
  // The map has no rows but keeps its columns, so a caller can treat it like a fuller one.
  EXPECT_EQ(empty_map->numRows(), 0u);
  EXPECT_TRUE(empty_map->containsColumn("id"));

  // The two zero-sized requests took no rows: batches of 4, 4 and 2 are still there, and the last
  // holds ids 8 and 9.
  auto everything = loader.all();
  ASSERT_EQ(everything.first.size(), 3u);
  EXPECT_EQ(testing::tensorIds(*everything.first[2][0]), (std::vector<Ids>{{8}, {9}}));
  // With the data used up, even a request for zero batches reports the end.
  EXPECT_FALSE(loader.nextColumnMap(0).has_value());

  // Both 3 * (kAll / 2) rows and the buffer added to them exceed what size_t can hold. The call
  // must still hand out the ten rows at once.
  auto saturated = makeLoader(std::make_shared<RangeIterator>(10, 3),
                              {.batch_size = 3, .shuffle_buffer_size = kAll - 1});
  EXPECT_EQ(drain(saturated, kAll / 2), (std::vector<Ids>{range(0, 10)}));
}

TEST(Loader, RestartServesBufferedRowsWithTheNewPass) {
  auto loader = makeLoader(std::make_shared<RangeIterator>(6, 6), {.batch_size = 2});
  ASSERT_EQ(valuesOf<uint32_t>(*loader.nextColumnMap(1), "id"), range(0, 2));
  // The single chunk of 6 has been read and 2 rows taken, so 2 to 5 sit in the buffer. Restarting
  // rewinds the source without discarding them: the next call gives 2-5 followed by 0-5.
  loader.restart();
  Ids rest = range(2, 6);
  Ids again = range(0, 6);
  rest.insert(rest.end(), again.begin(), again.end());
  EXPECT_EQ(valuesOf<uint32_t>(*loader.nextColumnMap(kAll), "id"), rest);
}

// Hands out copies of maps its owner keeps, which share their column objects.
class HeldMapsIterator final : public ColumnMapIterator {
 public:
  explicit HeldMapsIterator(std::vector<ColumnMap> maps) : _maps(std::move(maps)) {}

  std::optional<ColumnMap> next() final {
    if (_position == _maps.size()) {
      return std::nullopt;
    }
    // Returns a copy and leaves the stored map in place, so a loader that changed a column in
    // place would change what the test still holds.
    return _maps[_position++];
  }

  void restart() final { _position = 0; }

  std::string resourceName() const final { return "held"; }

 private:
  std::vector<ColumnMap> _maps;
  size_t _position = 0;
};

TEST(Loader, LeavesTheRowsOfMapsHeldElsewhereAsTheyWere) {
  using IdRows = std::vector<Ids>;
  const std::vector<IdRows> chunks = {{{0}, {1}, {2}}, {{3}, {4}}};
  std::vector<ColumnMap> held;
  for (const auto& ids : chunks) {
    // The column gets its own copy of the ids, which keeps chunks untouched as the expected value
    // for the checks below.
    auto id = ArrayColumn<uint32_t>::make(IdRows(ids), 10);
    std::vector<std::vector<float>> weights(ids.size(), std::vector<float>{1});
    held.push_back(
        ColumnMap({{"id", id}, {"weight", ArrayColumn<float>::make(std::move(weights))}}));
  }
  for (bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle);
    // One batch at a time splits a chunk and leaves rows in the buffer, while kAll joins both
    // chunks in one call. Each is tried with and without shuffling, always on the same held maps.
    for (size_t max_batches : {size_t{1}, kAll}) {
      auto loader = makeLoader(std::make_shared<HeldMapsIterator>(held),
                               {.batch_size = 2, .shuffle = shuffle});
      Ids loaded;
      while (auto rows = loader.nextColumnMap(max_batches)) {
        for (const auto& row : testing::arrayRows<uint32_t>(*rows, "id")) {
          loaded.insert(loaded.end(), row.begin(), row.end());
        }
      }
      std::sort(loaded.begin(), loaded.end());
      EXPECT_EQ(loaded, range(0, 5));
      // Compares rows, dimension and weights after each full pass, so damage shows up in the round
      // that caused it.
      for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(testing::arrayRows<uint32_t>(held[i], "id"), chunks[i]);
        EXPECT_EQ(held[i].getColumn("id")->dim(), 10u);
        EXPECT_EQ(testing::arrayRows<float>(held[i], "weight"),
                  std::vector<std::vector<float>>(chunks[i].size(), {1}));
      }
    }
  }
}

TEST(Loader, ReadsEverythingWhenNoKeptColumnSurvivesTheTransformation) {
  auto iterator = std::make_shared<RangeIterator>(9, 2);
  class DropAll final : public Transformation {
   public:
    // Returns a map without columns, so each chunk adds no rows to the loader's buffer.
    ColumnMap apply(ColumnMap, State&) const final { return ColumnMap(ColumnMap::NamedColumns{}); }
    ar::ArchivePtr toArchive() const final { return nullptr; }
  };
  auto loader = makeLoader(iterator, {}, std::make_shared<DropAll>());
  EXPECT_FALSE(loader.next(1).has_value());
  // Nine rows in chunks of 2 make five chunks. An empty result must not be taken for the end of
  // the data, so the loader reads on until the source itself stops.
  EXPECT_EQ(iterator->chunksRead(), 5u);
}

TEST(Loader, AFailingChunkLosesOnlyItsOwnRows) {
  // Row 13 makes its chunk, rows 10 to 14, fail in the transformation.
  Loader loader(std::make_shared<RangeIterator>(20, 5),
                std::make_shared<testing::AddOffset>("id", "shifted", 100), nullptr,
                {OutputColumns("shifted")}, {}, 5, false, false, 5, 1);
  // Dereferences without a check, so it may be called only while the loader still has rows.
  auto shifted = [&] { return valuesOf<uint32_t>(*loader.nextColumnMap(1), "shifted"); };
  EXPECT_EQ(shifted(), range(100, 105));
  // The first call read two chunks, 5 rows to give and 5 to hold. Refilling the buffer now reaches
  // the chunk of rows 10 to 14, where row 13 has index 3.
  expectError<std::invalid_argument>([&] { loader.nextColumnMap(1); }, "Cannot offset row 3.");
  // The buffered rows 5 to 9 outlive the exception, and the source has already moved past the bad
  // chunk, so rows 15 to 19 come next.
  EXPECT_EQ(shifted(), range(105, 110));
  EXPECT_EQ(shifted(), range(115, 120));
  EXPECT_FALSE(loader.nextColumnMap(1).has_value());
}

TEST(Loader, RefusesWhatItCannotRunWith) {
  auto iterator = std::make_shared<RangeIterator>(3, 3);
  expectError<std::invalid_argument>([&] { makeLoader(iterator, {.batch_size = 0}); },
                                     "Invalid parameter: batch_size must be greater than 0.");
  expectError<std::invalid_argument>([&] { makeLoader(nullptr, {}); },
                                     "A loader needs a data iterator and a transformation.");
  expectError<std::invalid_argument>([&] { makeLoader(iterator, {}, nullptr); },
                                     "A loader needs a data iterator and a transformation.");

  // A source without rows is accepted by the constructor; its emptiness shows only when data is
  // asked for.
  auto empty = makeLoader(std::make_shared<RangeIterator>(0, 3), {});
  EXPECT_FALSE(empty.next(1).has_value());
  expectError<std::invalid_argument>([&] { empty.all(); }, "Could not load data from 'range'.");
}

TEST(Loader, FeaturizesACsvSourceIntoInputAndLabelBatches) {
  std::vector<std::string> lines = {"text,score,label"};
  for (int row = 0; row < 11; row++) {
    // Produces four distinct words and two distinct classes over 11 rows. No transformation reads
    // "score".
    lines.push_back("word" + std::to_string(row % 4) + "," + std::to_string(row) + ",class" +
                    std::to_string(row % 2));
  }
  auto source = std::make_shared<testing::VectorDataSource>(lines, "rows.csv");
  auto pipeline = std::make_shared<Pipeline>(std::vector<TransformationPtr>{
      std::make_shared<StringHash>("text", "tokens", 1000, std::nullopt, 42),
      std::make_shared<StringHash>("label", "classes", 2, std::nullopt, 42)});
  Loader loader(std::make_shared<CsvIterator>(source, ',', 3), pipeline, nullptr,
                {OutputColumns("tokens")}, {OutputColumns("classes", ValueFillType::SumToOne)}, 4,
                true, false, 5, 11);
  // Eleven rows in batches of 4 give three batches of 4, 4 and 3 rows, in shuffled order.
  auto [inputs, labels] = loader.all();
  ASSERT_EQ(inputs.size(), 3u);
  ASSERT_EQ(labels.size(), 3u);
  size_t rows = 0;
  std::vector<uint32_t> tokens;
  for (size_t w = 0; w < inputs.size(); w++) {
    ASSERT_EQ(inputs[w].size(), 1u);
    EXPECT_EQ(inputs[w][0]->dim(), 1000u);
    EXPECT_EQ(labels[w][0]->dim(), 2u);
    EXPECT_EQ(labels[w][0]->batchSize(), inputs[w][0]->batchSize());
    rows += inputs[w][0]->batchSize();
    for (const auto& row : testing::tensorIds(*inputs[w][0])) {
      tokens.insert(tokens.end(), row.begin(), row.end());
    }
  }
  EXPECT_EQ(rows, 11u);
  std::sort(tokens.begin(), tokens.end());
  // std::unique drops only neighbouring repeats, hence the sort. Four words must leave four token
  // ids, so equal words share an id and different ones do not collide here.
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()) - tokens.begin(), 4);

  // all() has drained the loader, so without this restart the second call would throw.
  loader.restart();
  EXPECT_EQ(loader.all().first.size(), 3u);
}

}  // namespace
}  // namespace kestrin::data
