#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generative/GenerativeBackend.h"

namespace kestrin::testing {

// A backend whose probability rows the test sets, as a function of each
// candidate sequence; counts its calls. Not trainable and never saved.
class RowsBackend final : public vorn::GenerativeBackend {
 public:
  using Rows = std::function<std::vector<float>(const std::vector<uint32_t>& sequence)>;

  RowsBackend(size_t vocab_size, Rows rows) : _vocab_size(vocab_size), _rows(std::move(rows)) {}

  vorn::TensorPtr nextTokenProbs(const std::vector<uint32_t>& prompt,
                                 std::vector<std::vector<uint32_t>> sequences) final {
    _calls++;
    _last_prompt = prompt;
    auto tensor = vorn::Tensor::dense(sequences.size(), _vocab_size);
    for (size_t i = 0; i < sequences.size(); i++) {
      std::vector<float> row = _rows(sequences[i]);
      row.resize(_vocab_size, 0.0F);
      std::copy(row.begin(), row.end(), tensor->getVector(i).activations);
    }
    _last_tensor = tensor;
    return tensor;
  }

  vorn::History train(const std::shared_ptr<dataset::DataSource>& /* train_data */,
                      float /* learning_rate */, uint32_t /* epochs */, size_t /* batch_size */,
                      const std::vector<std::string>& /* train_metrics */,
                      const std::shared_ptr<dataset::DataSource>& /* val_data */,
                      const std::vector<std::string>& /* val_metrics */,
                      std::optional<size_t> /* max_in_memory_batches */,
                      const std::vector<vorn::callbacks::CallbackPtr>& /* callbacks */,
                      const vorn::DistributedCommPtr& /* comm */) final {
    _calls++;
    return {{"trained", {1.0F}}};
  }

  vorn::ModelPtr getModel() final { return nullptr; }

  uint32_t vocabSize() const final { return static_cast<uint32_t>(_vocab_size); }

  // Each row's tensor, its copy and the rows the decoder is handed.
  vorn::ScoringPass scoringBytes(size_t rows, size_t /* prompt_length */,
                                 size_t /* length */) const final {
    return {rows * (_vocab_size * 2 * sizeof(float) + sizeof(VornVector)), 0, "vocab_size"};
  }

  size_t calls() const { return _calls; }
  const std::vector<uint32_t>& lastPrompt() const { return _last_prompt; }
  // The rows as the decoder left them.
  const vorn::TensorPtr& lastTensor() const { return _last_tensor; }

 private:
  size_t _vocab_size;
  Rows _rows;
  size_t _calls = 0;
  std::vector<uint32_t> _last_prompt;
  vorn::TensorPtr _last_tensor;
};

}  // namespace kestrin::testing
