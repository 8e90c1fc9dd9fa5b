#pragma once

#include <rocksdb/merge_operator.h>

namespace kestrin::search {

// Adds 8-byte signed deltas (wrapping) to an 8-byte counter; any other size
// makes the merge fail.
class IncrementCounter final : public rocksdb::AssociativeMergeOperator {
 public:
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
             const rocksdb::Slice& value, std::string* new_value,
             rocksdb::Logger* logger) const final;

  const char* Name() const final { return "IncrementCounter"; }
};

}  // namespace kestrin::search
