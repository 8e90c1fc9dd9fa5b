/*
 * Sums the operand and the stored counter, if there is one, as unsigned 64-bit numbers. A negative
 * delta then subtracts by wrapping: a stored 5 and the bytes of -2 give 3.
 */
#include "search/on_disk/IncrementCounter.h"

#include "search/on_disk/StoredBytes.h"

namespace kestrin::search {

bool IncrementCounter::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
                             const rocksdb::Slice& value, std::string* new_value,
                             rocksdb::Logger* logger) const {
  if (value.size() != sizeof(uint64_t) ||
      (existing_value != nullptr && existing_value->size() != sizeof(uint64_t))) {
    return false;
  }
  uint64_t total = stored_bytes::decode<uint64_t>(value.ToStringView());
  if (existing_value != nullptr) {
    total += stored_bytes::decode<uint64_t>(existing_value->ToStringView());
  }
  *new_value = stored_bytes::encode(total);
  return true;
}

}  // namespace kestrin::search
