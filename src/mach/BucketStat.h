#pragma once

#include <cstdint>

namespace kestrin::mach {

// What one document's rows say of one bucket while the retriever introduces
// the document: in how many of its rows' bucket lists (and random draws) the
// bucket occurs, and its summed activation over them.
struct BucketStat {
  uint32_t bucket = 0;
  uint32_t count = 0;
  float score = 0;
};

}  // namespace kestrin::mach
