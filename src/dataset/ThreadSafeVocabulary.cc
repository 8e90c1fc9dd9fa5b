/*
 * Numbers strings in the order they arrive: a new string gets as its uid the count of strings
 * already held. _string_to_uid and _uid_to_string hold the two directions and have to change
 * together. getUid inserts inside an OpenMP critical section until isFull holds, and from then on
 * only looks strings up. The tree archive stores one direction and rebuilds the other through the
 * constructor; the binary form stores both and checks them against each other.
 */
#include "archive/BinaryArchives.h"

#include "dataset/ThreadSafeVocabulary.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <stdexcept>

#include "archive/ArchiveTree.h"

namespace kestrin::dataset {

namespace {

// A stored string is at least its length field.
constexpr uint64_t kMinStringBytes = sizeof(uint64_t);

// The most entries a bounded vocabulary reserves up front. Room for its
// maximum keeps insertions under the lock from rehashing or reallocating, but
// a maximum may come from a file, so beyond this the vocabulary grows as
// strings arrive.
constexpr uint32_t kMaxReservedEntries = uint32_t{1} << 20;

}  // namespace

ThreadSafeVocabulary::ThreadSafeVocabulary(std::optional<uint32_t> max_vocab_size)
    : _max_vocab_size(max_vocab_size) {
  reserveForMaximum();
}

// The size is read from the parameter before the map is moved out of it, which relies on
// _vocab_size being declared ahead of _string_to_uid.
ThreadSafeVocabulary::ThreadSafeVocabulary(StringToUid string_to_uid_map,
                                           std::optional<uint32_t> max_vocab_size)
    : _vocab_size(static_cast<uint32_t>(string_to_uid_map.size())),
      _max_vocab_size(max_vocab_size),
      _string_to_uid(std::move(string_to_uid_map)) {
  const size_t entries = _string_to_uid.size();
  if (_max_vocab_size) {
    if (*_max_vocab_size < entries) {
      throw std::invalid_argument(
          "[ThreadSafeVocabulary] Constructed with a vocabulary with more elements (" +
          std::to_string(entries) + ") than max_vocab_size (" + std::to_string(*_max_vocab_size) +
          ")");
    }
  }
  reserveForMaximum();
  _uid_to_string.resize(entries);
  for (const auto& [string, uid] : _string_to_uid) {
    // Must come before the write below, which would otherwise land outside the table. With three
    // entries the uids 0 to 2 pass.
    if (uid >= entries) {
      throw std::invalid_argument(
          "[ThreadSafeVocabulary] The provided string_to_uid_map contains a uid out of the "
          "valid range. Provided uid: " +
          std::to_string(uid) + " but expected a uid in the range 0 to " + std::to_string(entries) +
          " - 1");
    }
    _uid_to_string[uid] = string;
  }
}

// Only capacity is set aside, so the first uid is still 0. A maximum of 5,000,000 reserves
// 1,048,576 entries; without a maximum nothing is reserved.
void ThreadSafeVocabulary::reserveForMaximum() {
  if (_max_vocab_size) {
    const uint32_t entries = std::min(*_max_vocab_size, kMaxReservedEntries);
    _string_to_uid.reserve(entries);
    _uid_to_string.reserve(entries);
  }
}

uint32_t ThreadSafeVocabulary::getUid(const std::string& string) {
  // A full vocabulary takes no more strings, so the lookup can do without the critical section.
  if (isFull()) {
    return existingUid(string);
  }
  return uidForString(string);
}

uint32_t ThreadSafeVocabulary::uidForString(const std::string& string) {
  uint32_t uid;
  // One lock for all vocabularies; nothing inside may throw, so a full
  // vocabulary is only reported once the section is left.
#pragma omp critical(streaming_string_lookup)
  {
    // Search and insertion share one section, so two threads bringing the same new string get the
    // same uid.
    auto found = _string_to_uid.find(string);
    if (found != _string_to_uid.end()) {
      uid = found->second;
    } else {
      // With a maximum of 3 and three strings held, a new one gets uid 3, is not inserted, and
      // that uid triggers the error after the section.
      uid = static_cast<uint32_t>(_string_to_uid.size());
      if (!_max_vocab_size || uid < *_max_vocab_size) {
        _string_to_uid.emplace(string, uid);
        _uid_to_string.push_back(string);
        // Raised last, once both containers hold the string; earlier, it could announce an entry
        // that another thread cannot find yet.
        _vocab_size++;
      }
    }
  }
  if (_max_vocab_size && uid >= *_max_vocab_size) {
    throw std::invalid_argument("Expected " + std::to_string(*_max_vocab_size) +
                                " unique classes but found new class '" + string + "'.");
  }
  return uid;
}

// Expects a vocabulary with a maximum, since the message reads its value.
uint32_t ThreadSafeVocabulary::existingUid(const std::string& string) const {
  auto found = _string_to_uid.find(string);
  if (found == _string_to_uid.end()) {
    throw std::invalid_argument("StringBufferOverflow: Cannot assign id to a new string '" +
                                string + "'. The buffer has reached its maximum size of " +
                                std::to_string(_max_vocab_size.value()) + ".");
  }
  return found->second;
}

// Takes no lock, so it must not run while another thread may still insert.
std::optional<uint32_t> ThreadSafeVocabulary::findUid(const std::string& string) const {
  auto found = _string_to_uid.find(string);
  if (found == _string_to_uid.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string ThreadSafeVocabulary::getString(uint32_t uid, const std::string& unseen_string) const {
  // With a maximum of 10 and four strings held, uid 7 returns unseen_string and uid 10 throws.
  if (_max_vocab_size && uid >= *_max_vocab_size) {
    throw std::invalid_argument(
        "[ThreadSafeVocabulary] getString() is called with an invalid uid '" + std::to_string(uid) +
        "'; uid >= max_vocab_size (" + std::to_string(*_max_vocab_size) + ").");
  }
  if (uid < _uid_to_string.size()) {
    return _uid_to_string[uid];
  }
  return unseen_string;
}

ar::ArchivePtr ThreadSafeVocabulary::toArchive() const {
  std::unordered_map<std::string, uint64_t> string_to_id(_string_to_uid.begin(),
                                                         _string_to_uid.end());
  auto map = ar::Map::make();
  map->set("string_to_id", ar::mapStrU64(std::move(string_to_id)));
  // The key is left out for an unbounded vocabulary, and fromArchive takes its absence to mean
  // just that.
  if (_max_vocab_size) {
    map->set("max_vocab_size", ar::u64(*_max_vocab_size));
  }
  return map;
}

std::shared_ptr<ThreadSafeVocabulary> ThreadSafeVocabulary::fromArchive(
    const ar::Archive& archive) {
  const auto& string_to_id =
      archive.getAs<std::unordered_map<std::string, uint64_t>>("string_to_id");
  StringToUid string_to_uid;
  string_to_uid.reserve(string_to_id.size());
  for (const auto& [string, id] : string_to_id) {
    string_to_uid.emplace(string, static_cast<uint32_t>(id));
  }
  std::optional<uint32_t> max_vocab_size;
  if (auto stored = archive.getOpt<uint64_t>("max_vocab_size")) {
    max_vocab_size = static_cast<uint32_t>(*stored);
  }
  // The constructor rebuilds the reverse table and applies its size and uid checks to the archived
  // map.
  return std::make_shared<ThreadSafeVocabulary>(std::move(string_to_uid), max_vocab_size);
}

template <class BinaryArchive>
void ThreadSafeVocabulary::serialize(BinaryArchive& archive) {
  if constexpr (BinaryArchive::is_saving::value) {
    archive(_string_to_uid, _uid_to_string, _vocab_size.load(), _max_vocab_size);
  } else {
    archive(_string_to_uid);
    // Reads by hand what saving wrote as a whole vector, a count and then the strings, so that the
    // count can be checked before the table is allocated.
    _uid_to_string = std::vector<std::string>(ar::loadCount(archive, kMinStringBytes));
    for (auto& string : _uid_to_string) {
      archive(string);
    }
    uint32_t vocab_size;
    archive(vocab_size, _max_vocab_size);
    _vocab_size = vocab_size;
    checkStored();
  }
}

void ThreadSafeVocabulary::checkStored() const {
  const size_t entries = _string_to_uid.size();
  // The sizes are compared first, which keeps the indexing below within the table. If they agree
  // and each string's uid leads back to that string, no two strings share a uid and no slot is
  // left over.
  bool consistent = _uid_to_string.size() == entries && _vocab_size.load() == entries &&
                    (!_max_vocab_size || entries <= *_max_vocab_size);
  for (auto entry = _string_to_uid.begin(); consistent && entry != _string_to_uid.end(); ++entry) {
    consistent = entry->second < entries && _uid_to_string[entry->second] == entry->first;
  }
  if (!consistent) {
    throw std::runtime_error(
        "Corrupt archive: the vocabulary's stored size, strings and ids do not agree.");
  }
}

// The template's body is defined here, out of sight of other sources, so it has to be instantiated
// here.
KESTRIN_AR_INSTANTIATE_SERIALIZE(ThreadSafeVocabulary)

}  // namespace kestrin::dataset
