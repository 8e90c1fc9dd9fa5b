/*
 * Switches a model's final layer between activating buckets through a MACH index and sampling
 * through hash tables, judged by the share of buckets that hold labels. Sparsity and neuron index
 * are set one after the other, so that the fraction the layer activates fits the way it picks
 * neurons.
 */
#include "mach/OutputSampling.h"

#include <memory>
#include <stdexcept>

#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "mach/AutotuneSparsity.h"

namespace kestrin::mach {

std::shared_ptr<vorn::FullyConnected> outputLayer(const vorn::Model& model) {
  auto ops = model.opExecutionOrder();
  // An empty model and a last op of another type both end up as null here, so one check covers
  // both.
  auto output = ops.empty() ? nullptr : std::dynamic_pointer_cast<vorn::FullyConnected>(ops.back());
  if (!output) {
    throw std::invalid_argument("Expected the model's last op to be a fully connected layer.");
  }
  return output;
}

void updateSamplingStrategy(const vorn::Model& model, const dataset::mach::MachIndexPtr& index,
                            float threshold) {
  auto output = outputLayer(model);
  const auto& layer = output->kernel();
  float nonempty_share = index->nonemptyBucketFraction();
  // With a threshold of 0.5, shares of 0.2 and 0.5 take this branch, while 0 and 0.6 do not.
  if (nonempty_share > 0 && nonempty_share <= threshold) {
    output->setSparsity(nonempty_share, /* rebuild_hash_tables= */ false,
                        /* experimental_autotune= */ false);
    layer->setNeuronIndex(std::make_shared<vorn::MachNeuronIndex>(index));
    return;
  }
  // A layer that no longer holds a MACH index is left alone, so repeated calls past the threshold
  // keep its present tables and sparsity.
  if (std::dynamic_pointer_cast<vorn::MachNeuronIndex>(layer->neuronIndex())) {
    float sparsity = autotuneSparsity(output->dim());
    auto sampling = vorn::DWTASamplingConfig::autotune(output->dim(), sparsity,
                                                       /* experimental= */ false);
    output->setSparsity(sparsity, /* rebuild_hash_tables= */ false,
                        /* experimental_autotune= */ false);
    if (sampling) {
      layer->setNeuronIndex(sampling->makeNeuronIndex(output->dim(), output->inputDim()));
    }
  }
}

}  // namespace kestrin::mach
