/*
 * Ties a backend to beam search, training and storage. Generation hands a shared pointer to this
 * model to a decoder, which does the search; training checks its arguments and rewinds the sources
 * before passing them to the backend. Saving and loading by file name go through the stream
 * versions, which archive the whole object through the private templates.
 */
#include "archive/BinaryArchives.h"

#include "generative/GenerativeModel.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/unordered_set.hpp>

#include <stdexcept>
#include <utility>

#include "generative/BeamSearchDecoder.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

GenerativeModel::GenerativeModel(GenerativeBackendPtr backend,
                                 std::unordered_set<uint32_t> allowed_repeats,
                                 std::unordered_set<uint32_t> punctuation_tokens,
                                 float punctuation_repeat_threshold)
    : _backend(std::move(backend)),
      _allowed_repeats(std::move(allowed_repeats)),
      _punctuation_tokens(std::move(punctuation_tokens)),
      _punctuation_repeat_threshold(punctuation_repeat_threshold) {}

std::vector<uint32_t> GenerativeModel::generate(const std::vector<uint32_t>& input_tokens,
                                                std::vector<uint32_t> prompt,
                                                size_t max_predictions, size_t beam_width,
                                                std::optional<float> temperature,
                                                const InterruptCheck& interrupt_check) {
  // The maximum is passed twice, as the chunk size and as the total, so a single `next` call
  // covers the full prediction. shared_from_this throws std::bad_weak_ptr if no shared pointer
  // owns the model.
  BeamSearchDecoder decoder(shared_from_this(), std::move(prompt), input_tokens, max_predictions,
                            max_predictions, beam_width, temperature);
  // A decoder that has nothing to give yields an empty vector here, not an error.
  return decoder.next(interrupt_check).value_or(std::vector<uint32_t>{});
}

BeamSearchDecoder GenerativeModel::streamingGenerate(const std::vector<uint32_t>& input_tokens,
                                                     std::vector<uint32_t> prompt,
                                                     size_t prediction_chunk_size,
                                                     size_t max_predictions, size_t beam_width,
                                                     std::optional<float> temperature) {
  return BeamSearchDecoder(shared_from_this(), std::move(prompt), input_tokens,
                           prediction_chunk_size, max_predictions, beam_width, temperature);
}

History GenerativeModel::train(const std::shared_ptr<dataset::DataSource>& train_data,
                               float learning_rate, uint32_t epochs, size_t batch_size,
                               const std::vector<std::string>& train_metrics,
                               const std::shared_ptr<dataset::DataSource>& val_data,
                               const std::vector<std::string>& val_metrics,
                               std::optional<size_t> max_in_memory_batches,
                               const std::vector<callbacks::CallbackPtr>& callbacks,
                               const DistributedCommPtr& comm) {
  // Both checks run before the restarts, so refused arguments leave the sources where they stood,
  // and a null training source is never dereferenced.
  util::validateLearningRate(learning_rate, epochs);
  GenerativeBackend::checkTrainingSource(train_data);
  // A source already read by an earlier call would otherwise continue from its current position.
  train_data->restart();
  if (val_data) {
    val_data->restart();
  }
  return _backend->train(train_data, learning_rate, epochs, batch_size, train_metrics, val_data,
                         val_metrics, max_in_memory_batches, callbacks, comm);
}

void GenerativeModel::save(const std::string& filename) const {
  util::writeFile(filename, "generative model",
                  [this](std::ostream& output) { saveStream(output); });
}

void GenerativeModel::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  // cereal reaches the private `save` template through cereal::access; the public `save` taking a
  // file name is a separate overload.
  archive(*this);
}

std::shared_ptr<GenerativeModel> GenerativeModel::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<GenerativeModel> GenerativeModel::loadStream(std::istream& input) {
  // The default constructor is private, which std::make_shared cannot call, so the object is made
  // with `new`. It has no backend until the archive has been read.
  std::shared_ptr<GenerativeModel> model(new GenerativeModel());
  ar::BinaryInputArchive archive(input);
  archive(*model);
  return model;
}

template <ar::OutputArchive Archive>
void GenerativeModel::save(Archive& archive) const {
  // The fields carry no names in the binary form, so this order must stay the same as in load.
  archive(_backend, _allowed_repeats, _punctuation_tokens, _punctuation_repeat_threshold);
}

template <ar::InputArchive Archive>
void GenerativeModel::load(Archive& archive) {
  archive(_backend, _allowed_repeats, _punctuation_tokens, _punctuation_repeat_threshold);
  // A null pointer can be archived without error, so it has to be refused here, before getModel or
  // training would dereference it.
  if (!_backend) {
    throw std::runtime_error("Corrupt archive: a generative model has no backend.");
  }
}

}  // namespace kestrin::vorn
