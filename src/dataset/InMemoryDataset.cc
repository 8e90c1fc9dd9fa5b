#include "dataset/InMemoryDataset.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrin::dataset {

namespace {

void validateBatches(const std::vector<VornBatch>& batches) {
  if (batches.empty()) {
    throw std::invalid_argument(
        "Must pass in at least one batch to the dataset constructor but found "
        "0.");
  }
  size_t batch_size = batches.front().getBatchSize();
  if (batch_size == 0) {
    throw std::invalid_argument("The first batch was found to have an invalid length of 0.");
  }
  for (size_t i = 1; i + 1 < batches.size(); i++) {
    if (batches[i].getBatchSize() != batch_size) {
      throw std::invalid_argument("All batches but the last batch must have the same size.");
    }
  }
  size_t last_size = batches.back().getBatchSize();
  if (last_size > batch_size) {
    throw std::invalid_argument(
        "The last batch in the dataset is larger than the others, when it "
        "should be equal to or smaller than them in length.");
  }
  if (last_size == 0) {
    throw std::invalid_argument("The last batch was found to have an invalid length of 0.");
  }
}

}  // namespace

InMemoryDataset::InMemoryDataset(std::vector<VornBatch>&& batches) {
  validateBatches(batches);
  _batch_size = batches.front().getBatchSize();
  _len = _batch_size * (batches.size() - 1) + batches.back().getBatchSize();
  _batches = std::move(batches);
}

}  // namespace kestrin::dataset
