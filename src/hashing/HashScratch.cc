#include "hashing/HashScratch.h"

namespace kestrin::hashing {

HashScratch::HashScratch(uint32_t size, bool with_scores)
    : _bins(std::make_unique_for_overwrite<uint32_t[]>(size)),
      _scores(with_scores ? std::make_unique_for_overwrite<float[]>(size) : nullptr) {}

}  // namespace kestrin::hashing
