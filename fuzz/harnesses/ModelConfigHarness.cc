// JSON model-configuration files, as stored (scrambled), built into models
// for one input.

#include <nlohmann/json.hpp>

#include <string>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/config/ConfigFile.h"
#include "automl/config/ModelFromJson.h"

namespace kestrin::fuzz {
namespace {

// A valid configuration may ask for any amount of memory. The builder counts
// each node's arrays before making them, so a bound on the whole model keeps
// every build (and its saved copy) well below the fuzzer's memory limit
// while any setting stays free to take any value.
constexpr uint64_t kMaxModelBytes = uint64_t{64} << 20;

void fuzzModelConfig(std::string_view bytes) {
  const nlohmann::json config = nlohmann::json::parse(
      automl::config::scrambleConfig(std::string(bytes)), nullptr, true, false);
  automl::pax::ArgumentMap parameters;
  parameters.set("output_dim", uint32_t{4});
  auto model = automl::config::modelFromJson(config, parameters, {32}, false, kMaxModelBytes);
  writeTree(model->toArchive(false));
}

const Registration kTarget("model_config", fuzzModelConfig);

}  // namespace
}  // namespace kestrin::fuzz
