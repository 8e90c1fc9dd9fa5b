// Pickled configurations of the variable-length cold-start augmentation.

#include <cstdlib>
#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"

namespace kestrin::fuzz {
namespace {

// A stored slice count or ratio may ask for gigabytes of texts, which the
// augmentation's own count tells before it makes any: only documents it
// counts at most this much for are augmented.
constexpr uint64_t kMaxAugmentedBytes = uint64_t{64} << 20;

std::string saved(const data::VariableLengthConfig& config) {
  std::ostringstream output;
  config.saveToStream(output);
  return output.str();
}

// One row, augmented on the calling thread.
void augmentDocument(const data::VariableLengthConfig& config) {
  const data::VariableLengthColdStart augmentation({"title"}, {"body"}, "text", config, 1);
  const data::ColumnMap document(
      {{"title", data::ValueColumn<std::string>::make({"red apple"})},
       {"body", data::ValueColumn<std::string>::make({"one two, three four five six seven eight "
                                                      "nine ten"})},
       {"id", data::ValueColumn<std::string>::make({"7"})}});
  if (augmentation.augmentedBytes(document).with_ratio_samples <= kMaxAugmentedBytes) {
    augmentation.applyStateless(document);
  }
}

// What loads must pickle again to bytes that load to the same form, and
// augment a document.
void fuzzColdStartConfig(std::string_view bytes) {
  auto stream = streamOf(bytes);
  const auto config = data::VariableLengthConfig::loadFromStream(stream);
  auto first = saved(*config);
  auto again = streamOf(first);
  if (saved(*data::VariableLengthConfig::loadFromStream(again)) != first) {
    std::abort();
  }
  augmentDocument(*config);
}

const Registration kTarget("cold_start_config", fuzzColdStartConfig);

}  // namespace
}  // namespace kestrin::fuzz
