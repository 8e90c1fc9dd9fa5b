#pragma once

#include <rocksdb/merge_operator.h>

namespace kestrin::search {

// Joins the postings of a token's values behind the stored flag; a pruned
// token (flag 1) on either side stays the flag alone.
class AppendDocCounts final : public rocksdb::AssociativeMergeOperator {
 public:
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
             const rocksdb::Slice& value, std::string* new_value,
             rocksdb::Logger* logger) const final;

  const char* Name() const final { return "AppendDocTokenCount"; }
};

}  // namespace kestrin::search
