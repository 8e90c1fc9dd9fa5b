/*
 * Holds the one list of converters that both directions of model conversion use: writing asks them
 * in order, reading finds them by opType(). A new kind of op needs an entry here, with a type
 * string that no other converter returns.
 */
#include "python/dictionaries/OpConverters.h"

#include "python/dictionaries/ConcatenateOpConverter.h"
#include "python/dictionaries/EmbeddingOpConverter.h"
#include "python/dictionaries/FullyConnectedOpConverter.h"
#include "python/dictionaries/LayerNormOpConverter.h"
#include "python/dictionaries/RobeZOpConverter.h"
#include "python/dictionaries/TanhOpConverter.h"

namespace kestrin::vorn::python {

const std::vector<std::shared_ptr<OpConverter>>& opConverters() {
  static const std::vector<std::shared_ptr<OpConverter>> converters = {
      std::make_shared<FullyConnectedOpConverter>(), std::make_shared<EmbeddingOpConverter>(),
      std::make_shared<RobeZOpConverter>(),          std::make_shared<LayerNormOpConverter>(),
      std::make_shared<ConcatenateOpConverter>(),    std::make_shared<TanhOpConverter>(),
  };
  return converters;
}

}  // namespace kestrin::vorn::python
