#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin {

// Delete hash -> the words that have a delete of that hash, in stored order.
// Every distinct word is kept once, as a numbered term beside a copy of its
// dictionary count, and the lists of term numbers lie in one array (a list
// of one term in its map entry): a lookup costs a probe and one contiguous
// read instead of a node, a list and a string per word, and reads a word's
// count without hashing it again.
class DeleteIndex {
 public:
  using Terms = std::span<const uint32_t>;

  // The hash's list; empty for a hash the index lacks.
  Terms find(int32_t hash) const;
  const std::string& term(uint32_t number) const { return _terms[number]; }
  // The count the owner last set; 0 until then.
  int64_t count(uint32_t number) const { return _counts[number]; }
  size_t termCount() const { return _terms.size(); }
  std::optional<uint32_t> numberOf(const std::string& word) const;
  bool contains(int32_t hash) const { return _lists.contains(hash); }
  size_t size() const { return _lists.size(); }
  bool empty() const { return _lists.empty(); }

  // The word's term number; a new word becomes a term.
  uint32_t intern(const std::string& word);
  void setCount(uint32_t number, int64_t count) { _counts[number] = count; }
  // Room for `count` more terms at the end of the hash's list, valid until
  // the next change; a new hash starts an empty list.
  std::span<uint32_t> extend(int32_t hash, uint32_t count);
  // Replaces the hash's list with the words.
  void assign(int32_t hash, const std::vector<std::string>& words);
  void reserve(size_t hashes, size_t terms);

  std::vector<int32_t> sortedHashes() const;
  std::vector<std::string> words(int32_t hash) const;

  // The same hashes with the same words in the same order.
  bool operator==(const DeleteIndex& other) const;

 private:
  // A list's place in `_slots`; it is moved to the end when it outgrows
  // its capacity. A list of capacity 1 keeps its term in `begin`.
  struct Slice {
    uint32_t begin = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
  };

  static Terms termsOf(const Slice& slice, const std::vector<uint32_t>& slots);

  boost::unordered_flat_map<int32_t, Slice> _lists;
  std::vector<uint32_t> _slots;
  std::vector<std::string> _terms;
  std::vector<int64_t> _counts;
  boost::unordered_flat_map<std::string, uint32_t> _numbers;
};

using DeleteIndexPtr = std::shared_ptr<DeleteIndex>;

}  // namespace kestrin
