/*
 * Builds a token's value from flagged pieces: the stored flag stays in front, the operand's flag
 * is dropped and its postings follow the stored ones. The first operand is taken whole, flag
 * included.
 */
#include "search/on_disk/AppendDocCounts.h"

#include "search/on_disk/StoredBytes.h"

namespace kestrin::search {

bool AppendDocCounts::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
                            const rocksdb::Slice& value, std::string* new_value,
                            rocksdb::Logger* logger) const {
  using namespace stored_bytes;
  if (existing_value == nullptr) {
    new_value->assign(value.data(), value.size());
    return true;
  }
  if (tokenFlag(existing_value->ToStringView()) == kPrunedFlag ||
      tokenFlag(value.ToStringView()) == kPrunedFlag) {
    *new_value = encode(kPrunedFlag);
    return true;
  }
  new_value->assign(existing_value->data(), existing_value->size());
  // An operand of a flag alone adds nothing, and the test keeps the unsigned subtraction from
  // wrapping.
  if (value.size() > kFlagBytes) {
    new_value->append(value.data() + kFlagBytes, value.size() - kFlagBytes);
  }
  return true;
}

}  // namespace kestrin::search
