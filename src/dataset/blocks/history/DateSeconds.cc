#include "dataset/blocks/history/DateSeconds.h"

#include "dataset/Timestamp.h"

namespace kestrin::dataset {

int64_t dateSeconds(const std::string& text) {
  // Years read by "%Y" are small enough that the leap-day floor is the same
  // in single and double precision.
  return daysSinceEpoch(parseTimestamp(text, "%Y-%m-%d")) * 86400;
}

}  // namespace kestrin::dataset
