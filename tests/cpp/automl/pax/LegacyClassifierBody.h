#pragma once

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <optional>

#include "engine/Computation.h"
#include "engine/Model.h"

namespace kestrin::automl::pax::utils {

// The classifier utility's older binary body as earlier versions wrote it,
// field by field. Without `emb`, reading takes the model's own computation.
struct LegacyClassifierBody {
  vorn::ModelPtr model;
  vorn::ComputationPtr emb;
  bool freeze_hash_tables = false;
  std::optional<float> threshold;

  template <class Archive>
  void save(Archive& archive) const {
    archive(model, emb, freeze_hash_tables, threshold);
  }
};

}  // namespace kestrin::automl::pax::utils
