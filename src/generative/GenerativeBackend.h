#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/DataSource.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "engine/Tensor.h"
#include "engine/callbacks/Callback.h"
#include "engine/train/DistributedComm.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// What one scoring pass allocates, the part of it that the sequences'
// features take, and the backend's own setting that sizes them: the name a
// refusal gives where the features are what the machine cannot hold.
struct ScoringPass {
  uint64_t bytes = 0;
  uint64_t feature_bytes = 0;
  std::string sized_by;
};

// A next-token scorer over an engine model, with its own training. Used by
// one caller at a time.
//
// Binary archives: the base contributes no bytes; each backend is written
// under its registered name.
class GenerativeBackend {
 public:
  // One dense row per sequence, in order: entry t scores token t as the
  // sequence's next token. The sequences may be consumed.
  virtual TensorPtr nextTokenProbs(const std::vector<uint32_t>& prompt,
                                   std::vector<std::vector<uint32_t>> sequences) = 0;

  // A null validation source trains without validation.
  virtual History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                        uint32_t epochs, size_t batch_size,
                        const std::vector<std::string>& train_metrics,
                        const std::shared_ptr<dataset::DataSource>& val_data,
                        const std::vector<std::string>& val_metrics,
                        std::optional<size_t> max_in_memory_batches,
                        const std::vector<callbacks::CallbackPtr>& callbacks,
                        const DistributedCommPtr& comm) = 0;

  // The backend's own model, shared.
  virtual ModelPtr getModel() = 0;

  // The length of the rows nextTokenProbs returns.
  virtual uint32_t vocabSize() const = 0;

  virtual ~GenerativeBackend() = default;

  // What nextTokenProbs allocates for `rows` sequences of `length` tokens
  // after a prompt of `prompt_length`: their features, with what making them
  // holds for a moment, the model's tensors and the rows it returns. A tally
  // too large to count stays at the largest count.
  virtual ScoringPass scoringBytes(size_t rows, size_t prompt_length, size_t length) const = 0;

  // Training cannot start from no data at all.
  static void checkTrainingSource(const std::shared_ptr<dataset::DataSource>& train_data) {
    if (!train_data) {
      throw std::invalid_argument("Invalid parameter: train_data must not be null.");
    }
  }

 private:
  friend class cereal::access;

  // save and load, not serialize: the backends' own save and load hide
  // these, while an inherited serialize would make them ambiguous.
  template <class Archive>
  void save(Archive& /* archive */) const {}
  template <class Archive>
  void load(Archive& /* archive */) {}
};

using GenerativeBackendPtr = std::shared_ptr<GenerativeBackend>;

}  // namespace kestrin::vorn
