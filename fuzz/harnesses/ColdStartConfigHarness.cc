// Pickled configurations of the variable-length cold-start augmentation.

#include <cstdlib>
#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"

namespace kestrin::fuzz {
namespace {

std::string saved(const data::VariableLengthConfig& config) {
  std::ostringstream output;
  config.saveToStream(output);
  return output.str();
}

// What loads must pickle again to bytes that load to the same form.
void fuzzColdStartConfig(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto first = saved(*data::VariableLengthConfig::loadFromStream(stream));
  auto again = streamOf(first);
  if (saved(*data::VariableLengthConfig::loadFromStream(again)) != first) {
    std::abort();
  }
}

const Registration kTarget("cold_start_config", fuzzColdStartConfig);

}  // namespace
}  // namespace kestrin::fuzz
