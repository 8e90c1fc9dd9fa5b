#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "engine/train/Trainer.h"
#include "generative/GenerativeBackend.h"

namespace kestrin::vorn {

class BeamSearchDecoder;

// Continues token sequences by beam search over a backend's next-token
// probabilities, suppressing repeats of recent tokens except the allowed
// ones (and punctuation that is likely enough). Must be owned by a shared
// pointer: every decoder keeps the model alive. Serves one generation or
// training call at a time.
//
// Binary form: the backend by its registered name, the two sets, the
// threshold.
class GenerativeModel : public std::enable_shared_from_this<GenerativeModel> {
 public:
  GenerativeModel(GenerativeBackendPtr backend, std::unordered_set<uint32_t> allowed_repeats,
                  std::unordered_set<uint32_t> punctuation_tokens,
                  float punctuation_repeat_threshold);

  // The generated tokens of the best candidate, without the input.
  // `interrupt_check` runs between decoding steps.
  std::vector<uint32_t> generate(const std::vector<uint32_t>& input_tokens,
                                 std::vector<uint32_t> prompt, size_t max_predictions,
                                 size_t beam_width, std::optional<float> temperature,
                                 const InterruptCheck& interrupt_check = nullptr);

  // A fresh decoder; nothing is generated before its first `next`.
  BeamSearchDecoder streamingGenerate(const std::vector<uint32_t>& input_tokens,
                                      std::vector<uint32_t> prompt, size_t prediction_chunk_size,
                                      size_t max_predictions, size_t beam_width,
                                      std::optional<float> temperature);

  // Restarts the sources, then trains the backend.
  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics,
                std::optional<size_t> max_in_memory_batches,
                const std::vector<callbacks::CallbackPtr>& callbacks,
                const DistributedCommPtr& comm);

  ModelPtr getModel() { return _backend->getModel(); }

  void save(const std::string& filename) const;
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<GenerativeModel> load(const std::string& filename);
  static std::shared_ptr<GenerativeModel> loadStream(std::istream& input);

  const GenerativeBackendPtr& backend() const { return _backend; }
  const std::unordered_set<uint32_t>& allowedRepeats() const { return _allowed_repeats; }
  const std::unordered_set<uint32_t>& punctuationTokens() const { return _punctuation_tokens; }
  float punctuationRepeatThreshold() const { return _punctuation_repeat_threshold; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  GenerativeModel() = default;

  // Reading refuses a null backend.
  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

  GenerativeBackendPtr _backend;
  std::unordered_set<uint32_t> _allowed_repeats;
  std::unordered_set<uint32_t> _punctuation_tokens;
  float _punctuation_repeat_threshold = 0.0F;
};

using GenerativeModelPtr = std::shared_ptr<GenerativeModel>;

}  // namespace kestrin::vorn
