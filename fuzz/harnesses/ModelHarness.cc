// Model files and pickles, of every layout: each model that loads runs a
// forward pass, one training step and a sparse forward pass, and saves.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "engine/Model.h"

namespace kestrin::fuzz {
namespace {

// One row per tensor with a single nonzero at id 0, so that a step costs
// little whatever dimensions the file declares.
vorn::TensorList oneHotRows(const std::vector<uint32_t>& dims) {
  vorn::TensorList tensors;
  const uint32_t index = 0;
  const float value = 1.0F;
  for (uint32_t dim : dims) {
    tensors.push_back(vorn::Tensor::fromArray(&index, &value, 1, dim, 1, false));
  }
  return tensors;
}

void fuzzModel(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto model = vorn::Model::loadStream(stream);
  const auto inputs = oneHotRows(model->inputDims());
  model->forward(inputs, /* use_sparsity= */ false);
  model->trainOnBatch(inputs, oneHotRows(model->labelDims()));
  model->updateParameters(0.01F);
  model->forward(inputs, /* use_sparsity= */ true);
  std::ostringstream output;
  model->saveStream(output);
}

const Registration kTarget("model", fuzzModel);

}  // namespace
}  // namespace kestrin::fuzz
