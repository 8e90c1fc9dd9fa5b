// Pickled Splade configurations. A pickle names the model and vocabulary
// files it loads again; the harness reads the settings only, never a path.

#include <cstdlib>
#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/transformations/text/SpladeConfig.h"

namespace kestrin::fuzz {
namespace {

std::string saved(const data::SpladeConfig::Settings& settings) {
  std::ostringstream output;
  ar::serialize(settings.toArchive(), output);
  return output.str();
}

// What reads must save to bytes that read to the same form.
void fuzzSpladeConfig(std::string_view bytes) {
  auto first = saved(data::SpladeConfig::Settings::fromArchive(*treeOf(bytes)));
  if (saved(data::SpladeConfig::Settings::fromArchive(*treeOf(first))) != first) {
    std::abort();
  }
}

const Registration kTarget("splade_config", fuzzSpladeConfig);

}  // namespace
}  // namespace kestrin::fuzz
