/*
 * Joins the stored bytes and the operand with nothing between them, so fixed-width entries can be
 * read back in merge order; an absent value counts as empty.
 */
#include "search/id_maps/Append.h"

namespace kestrin::search {

bool Append::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
                   const rocksdb::Slice& value, std::string* new_value,
                   rocksdb::Logger* logger) const {
  new_value->clear();
  if (existing_value != nullptr) {
    new_value->assign(existing_value->data(), existing_value->size());
  }
  new_value->append(value.data(), value.size());
  return true;
}

}  // namespace kestrin::search
