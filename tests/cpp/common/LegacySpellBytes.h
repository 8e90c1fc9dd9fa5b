#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::testing {

// Bytes in the binary archive's native little-endian layout, built by hand
// so that a reader is checked against the layout rather than a writer.
class ByteWriter {
 public:
  template <class T>
  ByteWriter& value(T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    _bytes.append(bytes, sizeof(T));
    return *this;
  }
  ByteWriter& i32(int32_t v) { return value(v); }
  ByteWriter& u32(uint32_t v) { return value(v); }
  ByteWriter& i64(int64_t v) { return value(v); }
  ByteWriter& u64(uint64_t v) { return value(v); }
  ByteWriter& byte(uint8_t v) { return value(v); }
  ByteWriter& str(const std::string& text) {
    u64(text.size());
    _bytes += text;
    return *this;
  }
  const std::string& bytes() const { return _bytes; }

 private:
  std::string _bytes;
};

// The fields of the older binary form of a small spelling engine.
struct LegacySpellEngine {
  int32_t initial_capacity = 82765;
  int32_t max_edit_distance = 2;
  int32_t prefix_length = 7;
  int64_t count_threshold = 1;
  uint32_t compact_mask = 0x03FFFFFC;
  int32_t algorithm = 0;
  std::vector<std::pair<int32_t, std::vector<std::string>>> deletes{{11, {"hello"}},
                                                                    {17, {"help", "hello"}}};
  std::vector<std::pair<std::string, int64_t>> words{{"hello", 10}, {"help", 7}};
  std::vector<std::pair<std::string, int64_t>> below{{"rare", 1}};

  void write(ByteWriter& out) const {
    out.i32(initial_capacity).i32(max_edit_distance).i32(prefix_length).i64(count_threshold);
    out.u32(compact_mask).i32(algorithm).u32(5);
    out.u32(0x80000001).u64(deletes.size());
    for (const auto& [hash, list] : deletes) {
      out.i32(hash).u64(list.size());
      for (const auto& word : list) {
        out.str(word);
      }
    }
    for (const auto* counts : {&words, &below}) {
      out.u64(counts->size());
      for (const auto& [word, count] : *counts) {
        out.str(word).i64(count);
      }
    }
  }
};

}  // namespace kestrin::testing
