#pragma once

#include <vector>

#include "automl/pax/BackendResult.h"
#include "engine/Model.h"

namespace kestrin::automl::pax {

// How a label's summed bucket rows are scaled by the embedding's width n:
// the newer MACH backend multiplies by 1/n, the older one divides by n,
// which differs in the last bit when n is not a power of two.
enum class EmbeddingScaling { MultiplyByReciprocal, DivideByWidth };

// A label's embedding: the sum of the output weight rows of its buckets,
// scaled by the embedding's width (not by the number of buckets). Only for
// a model whose one output is a plain fully connected layer.
Activations machEntityEmbedding(const vorn::Model& model, const std::vector<uint32_t>& buckets,
                                EmbeddingScaling scaling);

}  // namespace kestrin::automl::pax
