/*
 * Maps delete hashes to lists of term numbers, with each distinct word stored once. Writers go
 * through extend, which makes room in a list, and fill that room with numbers from intern; readers
 * get spans from find and turn numbers back into words. Spans point straight into the map entry or
 * the shared slot array, so a later change can invalidate them.
 */
#include "text/spelling/deletes/DeleteIndex.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin {

DeleteIndex::Terms DeleteIndex::termsOf(const Slice& slice, const std::vector<uint32_t>& slots) {
  // The slice must be the map's own entry, not a copy, because a one-term span points at its begin
  // field.
  return slice.capacity == 1 ? Terms(&slice.begin, slice.size)
                             : Terms(slots.data() + slice.begin, slice.size);
}

DeleteIndex::Terms DeleteIndex::find(int32_t hash) const {
  const auto list = _lists.find(hash);
  return list == _lists.end() ? Terms() : termsOf(list->second, _slots);
}

std::optional<uint32_t> DeleteIndex::numberOf(const std::string& word) const {
  const auto entry = _numbers.find(word);
  return entry == _numbers.end() ? std::nullopt : std::optional<uint32_t>(entry->second);
}

uint32_t DeleteIndex::intern(const std::string& word) {
  // The next number is the current term count, so _terms and _counts must grow together to stay
  // indexed by it.
  const auto [entry, inserted] = _numbers.try_emplace(word, static_cast<uint32_t>(_terms.size()));
  if (inserted) {
    _terms.push_back(word);
    _counts.push_back(0);
  }
  return entry->second;
}

std::span<uint32_t> DeleteIndex::extend(int32_t hash, uint32_t count) {
  Slice& slice = _lists[hash];
  const uint64_t size = static_cast<uint64_t>(slice.size) + count;
  if (size > slice.capacity) {
    // Doubling keeps lists grown a word at a time from moving often.
    const uint64_t capacity = std::max<uint64_t>(size, 2 * static_cast<uint64_t>(slice.size));
    if (capacity > 1) {
      const bool wasInline = slice.capacity == 1;
      // The last list in the array can grow where it stands, without copying; any other moves to
      // the end and its old slots stay unused.
      const bool atEnd = slice.capacity > 1 && slice.begin + slice.capacity == _slots.size();
      const uint64_t begin = atEnd ? slice.begin : _slots.size();
      // Slices hold 32-bit positions; checking before the resize leaves an existing list intact on
      // a throw.
      if (begin + capacity > UINT32_MAX) {
        throw std::length_error("The spell checker's delete index is full.");
      }
      _slots.resize(begin + capacity);
      if (wasInline) {
        // For an inline list, begin is the term itself, so it must be written out before begin
        // becomes a position.
        std::fill_n(_slots.begin() + begin, slice.size, slice.begin);
      } else if (!atEnd) {
        std::copy_n(_slots.begin() + slice.begin, slice.size, _slots.begin() + begin);
      }
      slice.begin = static_cast<uint32_t>(begin);
    }
    slice.capacity = static_cast<uint32_t>(capacity);
  }
  uint32_t* const terms = slice.capacity == 1 ? &slice.begin : _slots.data() + slice.begin;
  const std::span<uint32_t> room(terms + slice.size, count);
  slice.size = static_cast<uint32_t>(size);
  return room;
}

void DeleteIndex::assign(int32_t hash, const std::vector<std::string>& words) {
  // Only the size is reset, so a list that fits its old capacity is rewritten in place.
  _lists[hash].size = 0;
  const std::span<uint32_t> room = extend(hash, static_cast<uint32_t>(words.size()));
  for (size_t i = 0; i < words.size(); i++) {
    // Interning touches neither _lists nor _slots, so room stays valid throughout the loop.
    room[i] = intern(words[i]);
  }
}

void DeleteIndex::reserve(size_t hashes, size_t terms) {
  _lists.reserve(_lists.size() + hashes);
  _slots.reserve(_slots.size() + terms);
}

std::vector<int32_t> DeleteIndex::sortedHashes() const {
  std::vector<int32_t> hashes;
  hashes.reserve(_lists.size());
  for (const auto& [hash, slice] : _lists) {
    hashes.push_back(hash);
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::vector<std::string> DeleteIndex::words(int32_t hash) const {
  std::vector<std::string> words;
  for (const uint32_t number : find(hash)) {
    words.push_back(_terms[number]);
  }
  return words;
}

bool DeleteIndex::operator==(const DeleteIndex& other) const {
  if (size() != other.size()) {
    return false;
  }
  for (const auto& [hash, slice] : _lists) {
    if (!other.contains(hash)) {
      return false;
    }
    const Terms mine = find(hash);
    const Terms theirs = other.find(hash);
    // Words are compared, not numbers, since numbering depends on the order of interning.
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                    [&](uint32_t a, uint32_t b) { return _terms[a] == other._terms[b]; })) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrin
