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

// Every width, table count and exponent of the configuration is its own to
// choose, so a valid file may ask for any amount of memory; one within
// these bounds tests the builder, a larger one only the allocator.
bool asksForBoundedModel(const nlohmann::json& value) {
  if (value.is_number()) {
    return value.is_number_float() || (value.get<int64_t>() >= 0 && value.get<int64_t>() <= 64);
  }
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (!asksForBoundedModel(child)) {
        return false;
      }
    }
  }
  return true;
}

void fuzzModelConfig(std::string_view bytes) {
  const nlohmann::json config = nlohmann::json::parse(
      automl::config::scrambleConfig(std::string(bytes)), nullptr, true, false);
  if (!asksForBoundedModel(config)) {
    return;
  }
  automl::pax::ArgumentMap parameters;
  parameters.set("output_dim", int32_t{4});
  auto model = automl::config::modelFromJson(config, parameters, {32}, false);
  writeTree(model->toArchive(false));
}

const Registration kTarget("model_config", fuzzModelConfig);

}  // namespace
}  // namespace kestrin::fuzz
