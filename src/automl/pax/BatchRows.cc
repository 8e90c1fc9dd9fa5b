/*
 * Checks memory from the first input's row count; an empty list or a null first tensor passes
 * unchecked.
 */
#include "automl/pax/BatchRows.h"

namespace kestrin::automl::pax {

void checkBatchRows(const vorn::Model& model, const vorn::TensorList& inputs, bool use_sparsity) {
  if (!inputs.empty() && inputs.front()) {
    model.checkBatchFitsInMemory(inputs.front()->batchSize(), use_sparsity,
                                 "the number of rows in the batch");
  }
}

}  // namespace kestrin::automl::pax
