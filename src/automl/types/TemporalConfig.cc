/*
 * One class stores the settings of both tracking kinds, with the type field telling which apply.
 * The named factories fill the settings of the other kind with fixed values, and asCategorical and
 * asNumerical check the type before copying out the matching settings. The defaulted equality
 * compares every field, so those fixed fillers keep equal configurations equal.
 */
#include "automl/types/TemporalConfig.h"

#include <stdexcept>
#include <utility>

namespace kestrin::automl {

// The two counts are adjacent and of one type, so swapping them in a factory would still compile.
TemporalConfig::TemporalConfig(TemporalType type, std::string column_name, uint32_t track_last_n,
                               uint32_t history_length, bool column_known_during_inference,
                               bool use_metadata)
    : _type(type),
      _column_name(std::move(column_name)),
      _track_last_n(track_last_n),
      _history_length(history_length),
      _column_known_during_inference(column_known_during_inference),
      _use_metadata(use_metadata) {}

TemporalConfig TemporalConfig::categorical(std::string column_name, uint32_t track_last_n,
                                           bool column_known_during_inference, bool use_metadata) {
  // The 0 fills history_length, which asCategorical leaves out.
  return {TemporalType::Categorical,
          std::move(column_name),
          track_last_n,
          0,
          column_known_during_inference,
          use_metadata};
}

TemporalConfig TemporalConfig::numerical(std::string column_name, uint32_t history_length,
                                         bool column_known_during_inference) {
  // The 0 fills track_last_n and the last false use_metadata; neither reaches
  // NumericalTemporalConfig.
  return {TemporalType::Numerical, std::move(column_name),        0,
          history_length,          column_known_during_inference, false};
}

CategoricalTemporalConfig TemporalConfig::asCategorical() const {
  if (!isCategorical()) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-categorical config as a categorical config.");
  }
  return {_column_name, _track_last_n, _column_known_during_inference, _use_metadata};
}

NumericalTemporalConfig TemporalConfig::asNumerical() const {
  if (!isNumerical()) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
  }
  return {_column_name, _history_length, _column_known_during_inference};
}

}  // namespace kestrin::automl
