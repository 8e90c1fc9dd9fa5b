#pragma once

#include <cstdint>

namespace kestrin::automl::pax {

// What a new label's rows say of one bucket while both MACH backends choose
// the label's buckets (mach::chooseBuckets): how many of the rows' candidate
// lists, and random draws, name it, and its summed activation over them.
struct BucketScore {
  uint32_t bucket = 0;
  uint32_t votes = 0;
  float score = 0;
};

}  // namespace kestrin::automl::pax
