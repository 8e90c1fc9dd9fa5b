#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::compression {

// A dense vector held in a compressed form that can travel between worker
// processes as a self-describing byte buffer.
template <class T>
class CompressedVector {
 public:
  // Estimate of the dense entry at index.
  virtual T get(uint32_t index) const = 0;
  // Stores or adds one entry, as the scheme does.
  virtual void set(uint32_t index, T value) = 0;
  virtual void clear() = 0;
  virtual std::vector<T> decompress() const = 0;
  // Whether two vectors of equal shape can be summed cell by cell.
  virtual bool isAllReducible() const = 0;
  virtual uint32_t uncompressedSize() const = 0;
  // Length of the compressed storage.
  virtual size_t size() const = 0;

  virtual ~CompressedVector() = default;

  // Writes the buffer at out, which must hold serializedSize() bytes.
  virtual void serialize(char* out) const = 0;
  virtual uint32_t serializedSize() const = 0;
};

}  // namespace kestrin::compression
