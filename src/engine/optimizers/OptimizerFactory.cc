/*
 * Rebuilds a factory from its "type" word and hyperparameters alone; shapes come later, one array
 * at a time, through makeOptimizer.
 */
#include "engine/optimizers/OptimizerFactory.h"

#include <stdexcept>
#include <string>

#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/SGDFactory.h"

namespace kestrin::vorn {

std::shared_ptr<OptimizerFactory> OptimizerFactory::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return AdamFactory::make(archive.getAs<float>("beta1"), archive.getAs<float>("beta2"),
                             archive.getAs<float>("eps"));
  }
  if (type == "sgd") {
    // Read as optional because SGDFactory::toArchive leaves the key out when there is no bound.
    return SGDFactory::make(archive.getOpt<float>("grad_clip"));
  }
  throw std::invalid_argument("Invalid optimizer type specifier '" + type + "' in fromArchive.");
}

}  // namespace kestrin::vorn
