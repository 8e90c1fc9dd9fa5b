/*
 * Hands a stored optimiser to the class that its "type" word names, passing on the shape the
 * parameter has now so that the stored one can be checked against it; any other word throws.
 */
#include "engine/optimizers/Optimizer.h"

#include <stdexcept>
#include <string>

#include "engine/optimizers/Adam.h"
#include "engine/optimizers/SGD.h"

namespace kestrin::vorn {

std::unique_ptr<Optimizer> Optimizer::fromArchive(const ar::Archive& archive, size_t rows,
                                                  size_t cols) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return Adam::fromArchive(archive, rows, cols);
  }
  if (type == "sgd") {
    return SGD::fromArchive(archive, rows, cols);
  }
  throw std::invalid_argument("Invalid optimizer type specifier '" + type + "' in fromArchive.");
}

}  // namespace kestrin::vorn
