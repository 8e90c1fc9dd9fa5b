// The memory checks of the column pipeline, each held to what its work
// allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "allocations/AllocationTable.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/cold_start/ColdStartSampling.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "data/transformations/tabular/RegressionBinning.h"
#include "data/transformations/temporal/NumericalTemporal.h"

namespace kestrin::data {
namespace data_allocations {

// One column `y` whose values repeat every 1000 rows: row 999 holds 999 and row 1000 holds 0
// again, so they stay inside the 0 to 1000 range given to `narrow`.
ColumnMap targets(size_t rows) {
  std::vector<float> values(rows);
  for (size_t row = 0; row < rows; row++) {
    values[row] = float(row % 1000);
  }
  return ColumnMap({{"y", ValueColumn<float>::make(std::move(values))}});
}

// The bin of each row's target, in row order, which applyBytes takes beside the columns. It is
// worked out while the table is built, so its own allocations stay out of the measured call.
std::vector<uint32_t> binsOf(const RegressionBinning& binning, const ColumnMap& columns) {
  std::vector<uint32_t> bins;
  const auto values = columns.getValueColumn<float>("y");
  for (size_t row = 0; row < values->numRows(); row++) {
    bins.push_back(binning.bin(values->value(row)));
  }
  return bins;
}

// `users` keys with `rows_each` rows each, interleaved, at rising times.
ColumnMap amounts(size_t users, size_t rows_each, int64_t first_time) {
  std::vector<std::string> keys;
  std::vector<float> values;
  std::vector<int64_t> times;
  // The outer loop is over time and the inner over users, so all users share a time before it
  // moves on by 10. With 1000 users, user 0 has rows 0, 1000, 2000 and so on, at first_time,
  // first_time + 10, first_time + 20.
  for (size_t i = 0; i < rows_each; i++) {
    for (size_t user = 0; user < users; user++) {
      keys.push_back("user number " + std::to_string(user));
      values.push_back(1);
      times.push_back(first_time + int64_t(i) * 10);
    }
  }
  return ColumnMap({{"user", ValueColumn<std::string>::make(std::move(keys))},
                    {"amount", ValueColumn<float>::make(std::move(values))},
                    {"time", ValueColumn<int64_t>::make(std::move(times))}});
}

// Numbered words joined by single spaces: words(3, 5) gives "w5 w6 w7", and a count of 0 gives an
// empty string.
std::string words(size_t count, size_t offset) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += (i > 0 ? " w" : "w") + std::to_string(i + offset);
  }
  return text;
}

// Documents of a title, a body of `body_words` words and a label.
ColumnMap documents(size_t rows, size_t body_words) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  std::vector<std::string> labels;
  for (size_t row = 0; row < rows; row++) {
    titles.push_back("red apple " + std::to_string(row));
    // The row number shifts the words, so the bodies differ but overlap: with 10 words, row 0 runs
    // from w0 to w9 and row 1 from w1 to w10.
    bodies.push_back(words(body_words, row));
    labels.push_back(std::to_string(row));
  }
  return ColumnMap({{"title", ValueColumn<std::string>::make(std::move(titles))},
                    {"body", ValueColumn<std::string>::make(std::move(bodies))},
                    {"id", ValueColumn<std::string>::make(std::move(labels))}});
}

// Everything but the slice count keeps its default, so a row changes just the settings it is
// about.
VariableLengthConfig withSlices(uint32_t num_slices) {
  VariableLengthConfig config;
  config.num_slices = num_slices;
  return config;
}

// An augmentation row: apply of `map` against the count of the same map.
testing::CountedCall augmentation(const std::string& check, const VariableLengthConfig& config,
                                  const ColumnMap& map, bool with_ratio_samples = false) {
  // Shared because the call is stored in a std::function, which must be copyable, and runs after
  // this function has returned. The map is captured by value for the same reason.
  auto augmentation = std::make_shared<VariableLengthColdStart>(
      std::vector<std::string>{"title"}, std::vector<std::string>{"body"}, "text", config, 7);
  // The count is taken here, before any measuring; `with_ratio_samples` picks the figure that also
  // covers the strong samples added to the weak ones.
  const auto bytes = augmentation->augmentedBytes(map);
  return {check, with_ratio_samples ? bytes.with_ratio_samples : bytes.bytes,
          [augmentation, map] { augmentation->applyStateless(map); }};
}

TEST(DataAllocations, ChecksCountWhatTheirWorkAllocates) {
  // A radius of 3 reaches three bins on each side of the target's own, hence 7 labels a row. The
  // radius of `wide` is as large as its number of bins, so a single row already gets all 2^20
  // labels.
  const RegressionBinning narrow("y", "bins", 0, 1000, 1000, 3);
  const RegressionBinning wide("y", "bins", 0, 1, 1 << 20, 1 << 20);
  const ColumnMap many_targets = targets(200000);
  const ColumnMap one_target = targets(1);

  const NumericalTemporal history("user", "amount", "time", "sums", "counts", 64, 10, true, false,
                                  0);
  const ColumnMap first_batch = amounts(1000, 20, 0);
  // Starts at time 1000, after the first batch's last time of 190, so each key's times still rise
  // when this batch follows that one.
  const ColumnMap later_batch = amounts(1000, 20, 1000);
  State fresh;
  State seen;
  // Gives `seen` the same 1000 keys before anything is measured, so that the later batch meets
  // known keys while `fresh` meets each key for the first time.
  history.apply(amounts(1000, 20, 0), seen);
  const NumericalTemporal long_history("user", "amount", "time", "sums", "counts", 1 << 16, 10,
                                       false, false, 0);
  // Sixteen rows are enough here: at 2^16 windows a row they come to 2^20 windows.
  const ColumnMap few_rows = amounts(4, 4, 0);
  State empty;

  // With 1000 strong samples for each of the 100 weak phrases, the merge adds 100000 samples,
  // which far outweigh the phrases it starts from.
  std::vector<cold_start::Phrase> weak(100, cold_start::Phrase{"w1", "w2", "w3"});
  // The last word is 28 characters, too long for the usual small-string buffer, so copies of it
  // take heap memory while the short words need none.
  const cold_start::Phrase strong{"s1", "s2", "s3", "s4", "a strong word of some length"};
  // A fixed seed, so that each run draws the same samples.
  std::mt19937 generator(3);

  const VariableLengthConfig many_slices = withSlices(50000);
  const VariableLengthColdStart minimal({"title"}, {"body"}, "text", many_slices, 7);

  VariableLengthConfig noisy = withSlices(50000);
  // At one half, both the inserting and the removing of stop words come into play across the 50000
  // slices.
  noisy.stopword_insertion_probability = 0.5;
  noisy.stopword_removal_probability = 0.5;
  VariableLengthConfig typos = withSlices(50000);
  typos.chars_duplicated = 3;
  typos.chars_replace_with_adjacents = 2;
  // Fewer slices than in the other configurations, since each weak sample brings 20 strong ones
  // with it.
  VariableLengthConfig ratio = withSlices(1000);
  ratio.strong_to_weak_ratio = 20;
  ratio.strong_sample_num_words = 2;
  VariableLengthConfig capped = withSlices(2000);
  capped.max_covering_samples = 3;
  capped.slice_max_length = 40;

  // The whole table, counts included, is built before the first call runs, so each applyBytes sees
  // its state as it was before the measured apply. The calls change what they capture: the applies
  // fill `fresh`, `seen` and `empty`, and the merge moves `weak` away. Each call is therefore good
  // for one run, which is what expectCountsHold gives it, and a new row should not reuse those
  // objects.
  testing::expectCountsHold({
      {"correct_label_radius, 200000 rows of 7 labels",
       narrow.applyBytes(binsOf(narrow, many_targets), many_targets),
       [&] { narrow.applyStateless(many_targets); }},
      {"correct_label_radius, a row of 2^20 labels",
       wide.applyBytes(binsOf(wide, one_target), one_target),
       [&] { wide.applyStateless(one_target); }},
      {"history_len, 20 rows each of 1000 new keys", history.applyBytes(first_batch, fresh),
       [&] { history.apply(first_batch, fresh); }},
      {"history_len, 20 rows each of 1000 known keys", history.applyBytes(later_batch, seen),
       [&] { history.apply(later_batch, seen); }},
      {"history_len, 2^16 windows", long_history.applyBytes(few_rows, empty),
       [&] { long_history.apply(few_rows, empty); }},
      {"strong_to_weak_ratio, 1000 x 100 strong samples",
       cold_start::ratioMergeBytes(weak.size(), strong, 3, 1000),
       [&] { cold_start::mergeWithRatio(std::move(weak), strong, 3, 1000, generator); }},
      {"num_slices of the configuration, 50000 slices of one word",
       VariableLengthColdStart::rowBytes(many_slices, {}, {"a"}, 0, 1).working,
       [&] { minimal.augmentSingleRow("", "a", 0); }},
      augmentation("num_slices, 50000 slices of two 10-word documents", many_slices,
                   documents(2, 10)),
      augmentation("num_slices, 7 slices of 2000 200-word documents", VariableLengthConfig(),
                   documents(2000, 200)),
      // One document each, augmented on the calling thread.
      augmentation("num_slices, stop words inserted and removed", noisy, documents(1, 30)),
      augmentation("num_slices, typos", typos, documents(1, 30)),
      augmentation("num_slices, few covering chunks and slices of 40 words", capped,
                   documents(1, 300)),
      augmentation("strong_to_weak_ratio, 20 samples of 2 strong words a weak one", ratio,
                   documents(1, 30), true),
  });
}

}  // namespace data_allocations
}  // namespace kestrin::data
