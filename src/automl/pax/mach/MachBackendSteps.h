#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/columns/ColumnMap.h"
#include "dataset/mach/MachIndex.h"
#include "engine/train/Trainer.h"
#include "mach/RowBuckets.h"

// Steps that both MACH backends take alike when documents are introduced,
// forgotten and associated, with their messages.
namespace kestrin::automl::pax {

// Rows featurized and scored at once when documents are read from a source.
constexpr size_t kIntroduceBatchSize = 2048;

// The candidate lists of every document introduced from a source,
// documents in first-row order so that their buckets are chosen in an order
// that does not depend on hashing.
struct DocumentEvidence {
  std::vector<uint32_t> ids;
  std::unordered_map<uint32_t, std::vector<mach::RowBuckets>> rows;

  void add(uint32_t id, mach::RowBuckets buckets) {
    auto [entry, inserted] = rows.try_emplace(id);
    if (inserted) {
      ids.push_back(id);
    }
    entry->second.push_back(std::move(buckets));
  }
};

// A label without rows has no evidence to choose its buckets from.
void checkHasRows(size_t num_rows);

// Runs the check when there is one; it throws to stop the caller.
void checkInterrupt(const vorn::InterruptCheck& interrupt_check);

// The warning once an index has no label left.
void warnIfEverythingForgotten(const dataset::mach::MachIndex& index);

// Association and up-voting train on stored balancing samples.
void requireRlhf(bool engaged);

// What a sample of an association or up-vote takes besides the lists and
// texts of its rows: its slots in the sample list, the columns and the
// shuffled order, and its entries in the tensors.
constexpr uint64_t kSampleSlotBytes = 384;

// The bytes of the lists and texts of every row of the columns.
uint64_t listBytes(const data::ColumnMap& columns);

// What `per_pair` samples of each of `num_pairs` sources take, with
// `sample_bytes` the lists and texts of one sample of each source in all
// and `held` copies of them held at once; refused, naming the count's
// option, when the machine cannot hold it.
uint64_t checkedSampleBytes(uint32_t per_pair, uint64_t num_pairs, uint64_t sample_bytes,
                            uint64_t held, const std::string& name);

}  // namespace kestrin::automl::pax
