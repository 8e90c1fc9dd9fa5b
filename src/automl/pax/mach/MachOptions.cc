#include "automl/pax/mach/MachOptions.h"

#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

constexpr size_t kOwnBucketsBelow = 5000;
constexpr size_t kClassesPerBucket = 25;

}  // namespace

void writeQuorraPresets(ArgumentMap& options) {
  options.set("embedding_dimension", uint32_t{2048});
  options.set("extreme_output_dim", uint32_t{50000});
  options.set("extreme_num_hashes", uint32_t{8});
  options.set("use_tanh", true);
  options.set("rlhf", true);
  options.set("hidden_bias", false);
  options.set("output_bias", false);
}

uint32_t defaultBucketCount(size_t n_classes) {
  const size_t buckets = n_classes < kOwnBucketsBelow ? n_classes : n_classes / kClassesPerBucket;
  return util::checkedNarrow(buckets, "extreme_output_dim");
}

}  // namespace kestrin::automl::pax
