/*
 * Picks one of two transformations that build text samples from strong and weak columns, by
 * whether a variable-length configuration is present. Both take the same column names, and either
 * path draws one seed from the process-wide generator, so each call advances it for later users.
 */
#include "automl/featurizers/ColdStartAugmentation.h"

#include <memory>

#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::cold_start {

data::TransformationPtr makeAugmentation(
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const std::string& text_column,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  if (variable_length) {
    return std::make_shared<data::VariableLengthColdStart>(strong_column_names, weak_column_names,
                                                           text_column, *variable_length,
                                                           global_random::nextSeed());
  }
  // The default-constructed ColdStartConfig means callers cannot tune this path; only the
  // variable-length one takes settings.
  return std::make_shared<data::ColdStartTextAugmentation>(strong_column_names, weak_column_names,
                                                           text_column, data::ColdStartConfig{},
                                                           global_random::nextSeed());
}

}  // namespace kestrin::automl::cold_start
