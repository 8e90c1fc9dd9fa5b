#pragma once

#include <vector>

#include "automl/pax/BackendResult.h"
#include "engine/Model.h"

namespace kestrin::automl::pax {

// A label's embedding: the sum of the output weight rows of its buckets,
// divided by the embedding's width (not by the number of buckets). Only for
// a model whose one output is a plain fully connected layer.
Activations machEntityEmbedding(const vorn::Model& model, const std::vector<uint32_t>& buckets);

}  // namespace kestrin::automl::pax
