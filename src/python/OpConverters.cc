/*
 * Holds one shared converter for each supported kind of op, in a single fixed list.
 */
#include "python/OpConverters.h"

#include "python/ConcatenateOpConverter.h"
#include "python/EmbeddingOpConverter.h"
#include "python/FullyConnectedOpConverter.h"
#include "python/LayerNormOpConverter.h"
#include "python/RobeZOpConverter.h"
#include "python/TanhOpConverter.h"

namespace kestrin::vorn::python {

const std::vector<std::shared_ptr<OpConverter>>& opConverters() {
  // Built on the first call, once even if threads race, and kept until the process exits, so
  // callers may hold on to the returned reference.
  static const std::vector<std::shared_ptr<OpConverter>> converters = {
      std::make_shared<FullyConnectedOpConverter>(),
      std::make_shared<EmbeddingOpConverter>(),
      std::make_shared<RobeZOpConverter>(),
      std::make_shared<LayerNormOpConverter>(),
      std::make_shared<ConcatenateOpConverter>(),
      std::make_shared<TanhOpConverter>(),
  };
  return converters;
}

}  // namespace kestrin::vorn::python
