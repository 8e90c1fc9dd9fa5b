#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "search/Retriever.h"
#include "search/storage/StoredIntegers.h"

// The byte forms of the on-disk index's keys and values.
namespace kestrin::search::stored_bytes {

using storage::decode;
using storage::encode;

// Postings keep the id in their low 40 bits and the count in the high 24.
inline constexpr uint64_t kDocIdBits = 40;
inline constexpr uint64_t kDocIdMask = (uint64_t(1) << kDocIdBits) - 1;
inline constexpr uint64_t kMaxPostingCount = (uint64_t(1) << (64 - kDocIdBits)) - 1;

inline constexpr size_t kFlagBytes = sizeof(uint32_t);
inline constexpr size_t kPostingBytes = sizeof(uint64_t);
inline constexpr uint32_t kLiveFlag = 0;
inline constexpr uint32_t kPrunedFlag = 1;

inline uint64_t posting(DocId id, uint64_t count) {
  return (count << kDocIdBits) + (id & kDocIdMask);
}
inline DocId postingDoc(uint64_t posting) { return posting & kDocIdMask; }
inline uint64_t postingCount(uint64_t posting) { return posting >> kDocIdBits; }

// A token value too short for its flag reads as live and empty.
inline uint32_t tokenFlag(std::string_view value) {
  return value.size() >= kFlagBytes ? decode<uint32_t>(value) : kLiveFlag;
}

inline size_t postingCountOf(std::string_view value) {
  return value.size() >= kFlagBytes ? (value.size() - kFlagBytes) / kPostingBytes : 0;
}

inline uint64_t postingAt(std::string_view value, size_t i) {
  return decode<uint64_t>(value.substr(kFlagBytes + i * kPostingBytes, kPostingBytes));
}

inline constexpr std::string_view kDocKeyPrefix = "D";
inline constexpr size_t kDocKeyBytes = kDocKeyPrefix.size() + sizeof(uint64_t);

inline std::string docKey(DocId id) { return std::string(kDocKeyPrefix) + encode<uint64_t>(id); }

inline std::string tokenKey(uint32_t token) { return encode<uint32_t>(token); }

}  // namespace kestrin::search::stored_bytes
