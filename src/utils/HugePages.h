#pragma once

#include <cstddef>
#include <vector>

namespace kestrin::util {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with transparent huge pages; a range holding none is left alone, and so is
// everything where the kernel declines. Advice given before the memory is
// first touched takes effect as it is touched.
void adviseHugePages(const void* data, size_t bytes);

// `n` copies of `value` in memory advised for huge pages before it is
// written. Weight arrays, embedding blocks and hash buckets of tens of
// megabytes are read a row or a bucket at a time, scattered, and with 4 KiB
// pages nearly every such read misses the TLB.
template <class T>
std::vector<T> hugePageVector(size_t n, const T& value = T()) {
  std::vector<T> values;
  values.reserve(n);
  adviseHugePages(values.data(), n * sizeof(T));
  values.assign(n, value);
  return values;
}

}  // namespace kestrin::util
