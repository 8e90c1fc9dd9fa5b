#pragma once

#include <rocksdb/merge_operator.h>

namespace kestrin::search {

// Appends each operand to the stored value.
class Append final : public rocksdb::AssociativeMergeOperator {
 public:
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
             const rocksdb::Slice& value, std::string* new_value,
             rocksdb::Logger* logger) const final;

  const char* Name() const final { return "Append"; }
};

}  // namespace kestrin::search
