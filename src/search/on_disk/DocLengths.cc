#include "search/on_disk/DocLengths.h"

#include <atomic>
#include <new>
#include <stdexcept>

#include "search/on_disk/StoredBytes.h"
#include "search/storage/StorageStatus.h"

namespace kestrin::search {

using namespace stored_bytes;

namespace {

// A slot holds (id + 1) in its high 41 bits and the length in its low 23,
// so that no held length reads as the empty slot; ids are those postings
// hold, below 2^40.
constexpr uint64_t kLengthBits = 23;
constexpr uint64_t kMaxHeldLength = (uint64_t(1) << kLengthBits) - 1;

uint64_t held(DocId id, uint64_t length) { return ((id + 1) << kLengthBits) | length; }

}  // namespace

DocLengths::DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters, unsigned slot_bits)
    : _db(db), _counters(counters), _slot_bits(slot_bits) {
  if (slot_bits == 0 || slot_bits > 32) {
    throw std::invalid_argument("DocLengths holds between 2^1 and 2^32 slots.");
  }
  _table.reset(static_cast<uint64_t*>(std::calloc(size_t(1) << slot_bits, sizeof(uint64_t))));
  if (_table == nullptr) {
    throw std::bad_alloc();
  }
}

// Fibonacci hashing spreads ids that run in sequence.
uint64_t& DocLengths::slotOf(DocId id) const {
  return _table[(id * 0x9E3779B97F4A7C15ULL) >> (64 - _slot_bits)];
}

uint64_t DocLengths::at(DocId id) const {
  if (id > kDocIdMask) {
    return read(id);
  }
  std::atomic_ref<uint64_t> slot(slotOf(id));
  uint64_t entry = slot.load(std::memory_order_relaxed);
  if (entry >> kLengthBits == id + 1) {
    return entry & kMaxHeldLength;
  }
  uint64_t length = read(id);
  if (length <= kMaxHeldLength) {
    slot.store(held(id, length), std::memory_order_relaxed);
  }
  return length;
}

void DocLengths::forget(const std::vector<DocId>& ids) {
  for (DocId id : ids) {
    std::atomic_ref<uint64_t> slot(slotOf(id));
    if (slot.load(std::memory_order_relaxed) >> kLengthBits == id + 1) {
      slot.store(0, std::memory_order_relaxed);
    }
  }
}

uint64_t DocLengths::read(DocId id) const {
  rocksdb::PinnableSlice value;
  storage::checkStatus(_db.Get(rocksdb::ReadOptions(), _counters, docKey(id), &value), "get");
  if (value.size() != sizeof(uint64_t)) {
    throw std::invalid_argument("document length is corrupted");
  }
  return decode<uint64_t>(value.ToStringView());
}

}  // namespace kestrin::search
