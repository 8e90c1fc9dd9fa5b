#include "search/storage/ManifestCheck.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestrin::search::storage {

namespace {

// RocksDB's log format: 32 KiB blocks of records, each a header (checksum,
// 16-bit length, type; four more bytes of log number for the recyclable
// types) and its payload. A block's last bytes, too few for a header, are
// padding.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
constexpr size_t kRecyclableHeaderSize = 11;

enum RecordType : uint8_t { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

constexpr uint8_t kRecyclableOffset = 4;

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

// Whether the bytes end on a record boundary, outside a fragmented record.
bool endsWhole(const std::string& log) {
  size_t offset = 0;
  bool inside_fragments = false;
  while (offset < log.size()) {
    const size_t block_left = kBlockSize - offset % kBlockSize;
    if (block_left < kHeaderSize) {
      offset += block_left;
      continue;
    }
    if (log.size() - offset < kHeaderSize) {
      return false;
    }
    const auto* header = reinterpret_cast<const uint8_t*>(log.data() + offset);
    const size_t length = header[4] | (static_cast<size_t>(header[5]) << 8);
    uint8_t type = header[6];
    if (type == kZero && length == 0) {
      // Preallocated space: nothing was written from here on.
      break;
    }
    size_t header_size = kHeaderSize;
    if (type > kLast) {
      type -= kRecyclableOffset;
      header_size = kRecyclableHeaderSize;
    }
    if (log.size() - offset < header_size + length) {
      return false;
    }
    inside_fragments = (type == kFirst || type == kMiddle);
    offset += header_size + length;
  }
  return !inside_fragments;
}

}  // namespace

rocksdb::Status checkManifestComplete(const std::string& path) {
  std::string current = contentsOf(std::filesystem::path(path) / "CURRENT");
  if (!current.empty() && current.back() == '\n') {
    current.pop_back();
  }
  const std::filesystem::path manifest = std::filesystem::path(path) / current;
  if (current.empty() || !std::filesystem::is_regular_file(manifest)) {
    return rocksdb::Status::OK();
  }
  if (!endsWhole(contentsOf(manifest))) {
    return rocksdb::Status::Corruption("MANIFEST ends inside a record", manifest.string());
  }
  return rocksdb::Status::OK();
}

}  // namespace kestrin::search::storage
