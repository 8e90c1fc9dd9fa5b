#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/Archive.h"

namespace kestrin::dataset {

// Dense ids for strings, handed out in order of first appearance, and the
// strings back from the ids. Rows featurized on many threads may meet a new
// string at once: every vocabulary of the process grows under one critical
// section, while lookups in a full vocabulary take no lock at all.
//
// A bounded vocabulary takes new strings until it holds max_vocab_size of
// them and refuses any further new string.
class ThreadSafeVocabulary {
 public:
  using StringToUid = std::unordered_map<std::string, uint32_t>;

  explicit ThreadSafeVocabulary(std::optional<uint32_t> max_vocab_size = std::nullopt);

  // Takes the map over and rebuilds the ids' strings from it. Refuses a map
  // with more entries than the maximum or a uid outside [0, entries).
  ThreadSafeVocabulary(StringToUid string_to_uid_map, std::optional<uint32_t> max_vocab_size);

  static std::shared_ptr<ThreadSafeVocabulary> make(
      std::optional<uint32_t> max_vocab_size = std::nullopt) {
    return std::make_shared<ThreadSafeVocabulary>(max_vocab_size);
  }

  // The uid of the string, adding it when new.
  uint32_t getUid(const std::string& string);

  // Adds the string when new; refuses a new string once the maximum is held.
  uint32_t uidForString(const std::string& string);

  // Lock-free lookup, only for a full vocabulary, which never changes again.
  uint32_t existingUid(const std::string& string) const;

  // The id of a known string, never adding one.
  std::optional<uint32_t> findUid(const std::string& string) const;

  // Takes no lock: call it while nothing grows this vocabulary.
  std::string getString(uint32_t uid, const std::string& unseen_string = "[UNSEEN CLASS]") const;

  std::optional<uint32_t> maxVocabSize() const { return _max_vocab_size; }

  bool isFull() const {
    return _max_vocab_size.has_value() && _vocab_size.load() == *_max_vocab_size;
  }

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<ThreadSafeVocabulary> fromArchive(const ar::Archive& archive);

  // The binary-archive body. Loading refuses fields that disagree: a size
  // other than the number of strings, more strings than the maximum, or ids
  // that do not name their strings both ways.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  void checkStored() const;

  // Room for max_vocab_size entries, up to a fixed cap, when bounded.
  void reserveForMaximum();

  // Counts strings; raised last in every insertion so that isFull, which
  // reads it without the lock, never sees a map still being written.
  std::atomic<uint32_t> _vocab_size = 0;
  std::optional<uint32_t> _max_vocab_size;
  StringToUid _string_to_uid;
  std::vector<std::string> _uid_to_string;
};

using ThreadSafeVocabularyPtr = std::shared_ptr<ThreadSafeVocabulary>;

}  // namespace kestrin::dataset
