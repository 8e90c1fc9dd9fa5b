#include "automl/pax/mach/MachOptions.h"

#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

constexpr uint64_t kOwnBucketsBelow = 5000;
constexpr uint64_t kClassesPerBucket = 25;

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

BucketCount readBucketCount(const ArgumentMap& options, uint64_t n_classes) {
  // Read only when given, so that a count of classes no default could
  // follow does not refuse the caller's own bucket count.
  if (options.contains("extreme_output_dim")) {
    return {options.get<uint32_t>("extreme_output_dim", "integer"), "extreme_output_dim"};
  }
  if (n_classes < kOwnBucketsBelow) {
    return {static_cast<uint32_t>(n_classes), "n_classes"};
  }
  return {util::checkedNarrow(n_classes / kClassesPerBucket, "n_classes / 25"), "n_classes"};
}

}  // namespace kestrin::automl::pax
