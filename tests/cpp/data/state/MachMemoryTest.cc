/*
 * Checks a bounded store of samples kept per document id: filling it, drawing balancing samples
 * from it and saving it. Sample contents follow from a number through sampleFor, and rows lays
 * them out as columns, so a test can work out what a drawn or restored row should hold. The first
 * batch sets dimensions that later batches must match, and two limits decide what is kept. The
 * last test reaches the store through a transformation and its State.
 */
#include "archive/BinaryArchives.h"

#include "data/state/MachMemory.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <limits>
#include <map>
#include <set>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "data/columns/ArrayColumn.h"
#include "data/state/State.h"
#include "data/transformations/mach/AddMachMemorySamples.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using Rows = std::vector<std::vector<uint32_t>>;
using Sample = MachMemory::Sample;

// Default dimension of the token column in rows. The seeds used there stay well below it, so seed
// and seed + 1 are both valid tokens.
constexpr size_t kIndicesDim = 100;
constexpr size_t kBuckets = 50;

// The column names match those that rows builds. The default limits are wide enough that tests of
// other behaviour do not reach them.
MachMemory memory(uint64_t max_ids = 10, uint64_t max_samples_per_id = 5) {
  return MachMemory("indices", "values", "doc", "buckets", max_ids, max_samples_per_id);
}

// Derives a whole sample from one number: seed 7 gives tokens {7, 8}, value {3.5} and bucket {7}.
// The modulo keeps the bucket below kBuckets.
Sample sampleFor(uint32_t seed) {
  return {{seed, seed + 1}, {0.5f * seed}, {static_cast<uint32_t>(seed % kBuckets)}};
}

// One row per entry of `ids`; the sample columns follow from the row's
// first id, or from 0 for an empty id row.
ColumnMap rows(const Rows& ids, std::optional<size_t> indices_dim = kIndicesDim,
               std::optional<size_t> buckets = kBuckets) {
  Rows indices, bucket_rows;
  std::vector<std::vector<float>> values;
  for (const auto& row : ids) {
    auto sample = sampleFor(row.empty() ? 0 : row[0]);
    indices.push_back(sample.input_indices);
    values.push_back(sample.input_values);
    bucket_rows.push_back(sample.mach_buckets);
  }
  // Passing nullopt leaves the token or bucket column without a dimension, which is how tests
  // reach the cases with an open one.
  return ColumnMap({{"doc", ArrayColumn<uint32_t>::make(Rows(ids))},
                    {"indices", ArrayColumn<uint32_t>::make(std::move(indices), indices_dim)},
                    {"values", ArrayColumn<float>::make(std::move(values))},
                    {"buckets", ArrayColumn<uint32_t>::make(std::move(bucket_rows), buckets)}});
}

// Returns a copy, so the rows outlive the column map. The named column must be an array column of
// T, because the cast is used without a check.
template <class T>
std::vector<std::vector<T>> arrayRows(const ColumnMap& columns, const std::string& name) {
  return std::dynamic_pointer_cast<ArrayColumn<T>>(columns.getColumn(name))->data();
}

// An id that was not drawn is absent rather than counted as 0, so the size of the result is the
// number of distinct ids.
std::map<uint32_t, size_t> rowsPerId(const ColumnMap& samples) {
  std::map<uint32_t, size_t> counts;
  for (uint32_t id : testing::valuesOf<uint32_t>(samples, "doc")) {
    counts[id]++;
  }
  return counts;
}

TEST(MachMemory, RecordsEachRowUnderItsFirstId) {
  auto store = memory();
  // Four rows give two ids: 9 is not the first id of its row, the empty row is skipped, and the
  // last row adds a second sample to id 4.
  store.addSamples(rows({{4, 9}, {}, {7}, {4}}));
  ASSERT_EQ(store.samples().size(), 2u);
  EXPECT_EQ(store.samples().at(4), (std::vector<Sample>{sampleFor(4), sampleFor(4)}));
  EXPECT_EQ(store.samples().at(7), (std::vector<Sample>{sampleFor(7)}));

  expectError<std::invalid_argument>(
      [] { memory(10, 0); }, "Invalid parameter: max_samples_per_id must be greater than 0.");
}

TEST(MachMemory, KeepsToItsLimits) {
  auto few_ids = memory(2, 5);
  few_ids.addSample(1, sampleFor(1));
  few_ids.addSample(2, sampleFor(2));
  // Two ids fill this store, and from then on it drops samples for a known id as well as for a new
  // one. Id 1 therefore keeps its first sample alone, and id 3 is not added.
  few_ids.addSample(1, sampleFor(11));
  few_ids.addSample(3, sampleFor(3));
  EXPECT_EQ(few_ids.samples().size(), 2u);
  EXPECT_EQ(few_ids.samples().at(1), (std::vector<Sample>{sampleFor(1)}));

  auto few_samples = memory(10, 2);
  few_samples.addSample(1, sampleFor(1));
  few_samples.addSample(1, sampleFor(2));
  // An id at its limit of two still takes the new sample, which overwrites one of those held.
  few_samples.addSample(1, sampleFor(3));
  const auto& kept = few_samples.samples().at(1);
  ASSERT_EQ(kept.size(), 2u);
  // Which slot is overwritten is not fixed, so the seeds kept are {3, 2} or {1, 3}. The first
  // check finds the new sample, the second that the other slot was left alone.
  EXPECT_TRUE(kept[0] == sampleFor(3) || kept[1] == sampleFor(3));
  EXPECT_TRUE(kept[0] == sampleFor(1) || kept[1] == sampleFor(2));
}

TEST(MachMemory, HoldsLaterBatchesToTheFirstBatchesDimensions) {
  auto store = memory();
  // Fixes the token dimension at 100 and the bucket count at 50 for the batches that follow.
  store.addSamples(rows({{1}}));
  expectError<std::invalid_argument>([&] { store.addSamples(rows({{2}}, 99)); },
                                     "Input indices dimension is inconsistent with RLHF samples.");
  // A missing dimension does not match a fixed one either.
  expectError<std::invalid_argument>([&] { store.addSamples(rows({{2}}, std::nullopt)); },
                                     "Input indices dimension is inconsistent with RLHF samples.");
  expectError<std::invalid_argument>([&] { store.addSamples(rows({{2}}, kIndicesDim, 49)); },
                                     "Number of mach buckets is inconsistent with RLHF samples.");
  // A refused batch leaves nothing behind: id 2 was in all three and stays absent, while a
  // matching batch is still accepted.
  store.addSamples(rows({{3}}));
  EXPECT_FALSE(store.samples().contains(2));
  EXPECT_TRUE(store.samples().contains(3));

  // A first batch without a token dimension leaves it open; a refused batch
  // changes no dimension, so the next one may still fix it.
  auto undimensioned = memory();
  undimensioned.addSamples(rows({{1}}, std::nullopt));
  expectError<std::invalid_argument>([&] { undimensioned.addSamples(rows({{2}}, 300, 49)); },
                                     "Number of mach buckets is inconsistent with RLHF samples.");
  // The refused batch came with 300, but its 49 buckets failed against the fixed 50, so 300 was
  // not adopted. The dimension is still open and becomes 301 here, after which 300 is refused.
  undimensioned.addSamples(rows({{3}}, 301));
  expectError<std::invalid_argument>([&] { undimensioned.addSamples(rows({{4}}, 300)); },
                                     "Input indices dimension is inconsistent with RLHF samples.");
}

TEST(MachMemory, SpreadsBalancingSamplesOverTheIds) {
  auto store = memory();
  // Asking for no samples gives nullopt even on an empty store; only a real request there is an
  // error.
  EXPECT_FALSE(store.balancingSamples(0).has_value());
  expectError<std::runtime_error>(
      [&] { store.balancingSamples(5); },
      "Cannot call associate before training, coldstarting, or introducing documents.");

  // Ids 1 and 2 hold two samples and id 3 holds one, yet the draw is shared out by id and not by
  // sample count: 10 over 3 ids gives 3, 3 and 4.
  store.addSamples(rows({{1}, {2}, {3}, {1}, {2}}));
  auto samples = store.balancingSamples(10).value();
  EXPECT_EQ(samples.numRows(), 10u);
  // Which id gets the extra sample is not fixed, so the counts are compared without their ids.
  std::multiset<size_t> counts;
  for (const auto& [id, count] : rowsPerId(samples)) {
    counts.insert(count);
  }
  EXPECT_EQ(counts, (std::multiset<size_t>{3, 3, 4}));

  // With fewer draws than ids, each draw must come from a different id.
  auto two = store.balancingSamples(2).value();
  auto per_id = rowsPerId(two);
  EXPECT_EQ(per_id.size(), 2u);

  const auto ids = testing::valuesOf<uint32_t>(samples, "doc");
  const auto indices = arrayRows<uint32_t>(samples, "indices");
  const auto values = arrayRows<float>(samples, "values");
  const auto buckets = arrayRows<uint32_t>(samples, "buckets");
  // All samples of an id are equal here, so a row can be checked whichever one was drawn. A
  // mismatch would mean that the columns of a row do not belong together.
  for (size_t row = 0; row < samples.numRows(); row++) {
    EXPECT_EQ((Sample{indices[row], values[row], buckets[row]}), sampleFor(ids[row]));
  }
  // The drawn columns carry the dimensions fixed by the first batch, while the id column is
  // bounded by the largest 32-bit value.
  EXPECT_EQ(samples.getColumn("indices")->dim(), kIndicesDim);
  EXPECT_EQ(samples.getColumn("values")->dim(), std::nullopt);
  EXPECT_EQ(samples.getColumn("doc")->dim(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(samples.getColumn("buckets")->dim(), kBuckets);
}

// A stored sample of 100000 tokens is 800 KB, so that 2^12 drawn copies are
// more than a gigabyte holds: the draw is refused before copying.
TEST(MachMemory, DrawsOfLongSamplesPastMemoryAreRefused) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  std::vector<uint32_t> tokens(100000);
  for (uint32_t k = 0; k < tokens.size(); k++) {
    tokens[k] = k;
  }
  MachMemory memory("indices", "values", "ids", "buckets", 10, 2);
  memory.addSample(1, {tokens, std::vector<float>(tokens.size(), 1.0F), {3}});
  // 4096 copies of 800 KB come to about 3.3 GB against a limit of 2^30 bytes, so the refusal has
  // to follow from the sizes and not from a failed copy.
  EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
      size_t{1} << 30, [&] { memory.balancingSamples(1 << 12); },
      "Invalid parameter: n_balancing_samples asks for "));
}

TEST(MachMemory, DrawsRepeatedlyFromASingleSample) {
  auto store = memory();
  store.addSample(8, sampleFor(8));
  // Draws may repeat: the one stored sample fills all three rows.
  auto samples = store.balancingSamples(3).value();
  EXPECT_EQ(testing::valuesOf<uint32_t>(samples, "doc"), (std::vector<uint32_t>{8, 8, 8}));
  EXPECT_EQ(arrayRows<uint32_t>(samples, "indices"), (Rows(3, sampleFor(8).input_indices)));

  // Ids are document ids below the largest 32-bit value.
  auto out_of_range = memory();
  // The add is accepted and the draw throws: the id column's dimension is this same value,
  // 4294967295, so the id lies just outside it.
  out_of_range.addSample(std::numeric_limits<uint32_t>::max(), sampleFor(1));
  EXPECT_THROW(out_of_range.balancingSamples(1), std::invalid_argument);
}

TEST(MachMemory, RoundTripsThroughItsArchiveTree) {
  auto store = memory(7, 3);
  // Leaves the token dimension open, so the tree must omit its key, and the reloaded store must
  // draw columns without that dimension.
  store.addSamples(rows({{1}, {2}, {1}}, std::nullopt));
  auto restored = MachMemory::fromArchive(*store.toArchive());
  EXPECT_EQ(restored->samples(), store.samples());
  // Writes the restored store again, so the checks below cover the reading as well as the writing.
  auto tree = restored->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("id_column"), "doc");
  EXPECT_EQ(tree->getAs<uint64_t>("max_ids"), 7u);
  EXPECT_EQ(tree->getAs<uint64_t>("max_samples_per_id"), 3u);
  EXPECT_FALSE(tree->contains("input_indices_dim"));
  EXPECT_EQ(tree->getAs<uint64_t>("num_mach_buckets"), kBuckets);
  EXPECT_EQ(restored->balancingSamples(4)->getColumn("indices")->dim(), std::nullopt);
}

TEST(MachMemory, ReadsArchiveEntriesAsTheyCome) {
  // Builds the stored entry of one id. Its three lists run in parallel: position k of each
  // together makes up sample k.
  auto entry = [](uint64_t id, Rows indices, std::vector<std::vector<float>> values, Rows buckets) {
    auto map = ar::Map::make();
    map->set("id", ar::u64(id));
    map->set("input_indices", ar::vecVecU32(std::move(indices)));
    map->set("input_values", ar::vecVecF32(std::move(values)));
    map->set("mach_buckets", ar::vecVecU32(std::move(buckets)));
    return map;
  };
  // Borrows the other keys from an empty store's tree and puts the given entries in place of its
  // sample list.
  auto treeWith = [](std::vector<ar::ArchivePtr> entries) {
    auto tree = std::dynamic_pointer_cast<ar::Map>(memory().toArchive());
    auto rebuilt = ar::Map::make();
    for (const auto& [key, node] : *tree) {
      if (key != "balancing_samples") {
        rebuilt->set(key, node);
      }
    }
    rebuilt->set("balancing_samples", std::make_shared<ar::List>(std::move(entries)));
    return rebuilt;
  };

  // A later entry replaces an earlier one; an entry without samples stores
  // nothing.
  auto restored = MachMemory::fromArchive(
      *treeWith({entry(1, {{1}}, {{1}}, {{1}}), entry(1, {{2}, {3}}, {{2}, {3}}, {{2}, {3}}),
                 entry(5, {}, {}, {})}));
  EXPECT_EQ(restored->samples().size(), 1u);
  EXPECT_EQ(restored->samples().at(1), (std::vector<Sample>{{{2}, {2}, {2}}, {{3}, {3}, {3}}}));

  expectError<std::out_of_range>(
      [&] {
        // Two token rows face a single value row, so the second sample asks for a value row that
        // is not there, and the checked access throws.
        MachMemory::fromArchive(*treeWith({entry(1, {{1}, {2}}, {{1}}, {{1}, {2}})}));
      },
      "vector");
}

TEST(MachMemory, RoundTripsThroughItsBinaryForm) {
  auto store = std::make_shared<MachMemory>(memory(7, 3));
  // Here the bucket count is the open dimension and the token dimension is set, the reverse of the
  // tree test.
  store->addSamples(rows({{1}, {2}, {1}}, kIndicesDim, std::nullopt));
  const auto bytes = testing::binaryBytes(store);
  auto restored = testing::pointerFromBinaryBytes<MachMemory>(bytes);
  EXPECT_EQ(restored->samples(), store->samples());
  auto tree = restored->toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("input_indices_dim"), kIndicesDim);
  EXPECT_FALSE(tree->contains("num_mach_buckets"));
  EXPECT_EQ(tree->getAs<std::string>("mach_buckets_column"), "buckets");
  EXPECT_EQ(tree->getAs<uint64_t>("max_ids"), 7u);

  // Without its last two bytes the data ends too early. Which exception that raises is not fixed,
  // only that no store comes back.
  EXPECT_ANY_THROW(testing::pointerFromBinaryBytes<MachMemory>(bytes.substr(0, bytes.size() - 2)));
}

TEST(AddMachMemorySamples, RecordsEveryRowInTheStatesMemory) {
  AddMachMemorySamples add;
  State without_memory;
  // Applying without a state and applying with a state that has no memory are refused alike.
  expectError<std::invalid_argument>([&] { add.applyStateless(rows({{1}})); },
                                     "Transformation state does not contain MachMemory.");
  expectError<std::invalid_argument>([&] { add.apply(rows({{1}}), without_memory); },
                                     "Transformation state does not contain MachMemory.");

  // The state shares this store, so samples recorded through the transformation can be read from
  // the test's own pointer.
  auto store = std::make_shared<MachMemory>(memory());
  State state(nullptr, store);
  // The columns pass through, and the recording is a side effect on the state.
  auto passed = add.apply(rows({{1}, {2}}), state);
  EXPECT_EQ(passed.numRows(), 2u);
  EXPECT_TRUE(passed.containsColumn("indices"));
  EXPECT_EQ(store->samples().size(), 2u);

  // The transformation has no settings, so its archive is the type name alone, which is enough for
  // fromArchive to choose the class.
  auto tree = add.toArchive();
  EXPECT_EQ(tree->map().size(), 1u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "add_mach_memory_samples");
  EXPECT_NE(std::dynamic_pointer_cast<AddMachMemorySamples>(Transformation::fromArchive(*tree)),
            nullptr);
}

}  // namespace
}  // namespace kestrin::data
