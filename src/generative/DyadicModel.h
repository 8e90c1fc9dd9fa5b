#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/transformations/sequence/DyadicInterval.h"
#include "generative/GenerativeBackend.h"

namespace kestrin::vorn {

// Scores the next token from dyadic-interval features of a sequence (windows
// of 1, 2, 4, ... tokens before its end) through the column pipeline and an
// engine model of one output, whose dimension is the vocabulary. Trains from
// JSON lines of space-separated token ids, streamed chunk by chunk.
//
// Binary form: the model, the transformation as an exact-type pointer, the
// input column records, the vocabulary size.
class DyadicModel final : public GenerativeBackend {
 public:
  // Copies the transformation. Refuses a model without exactly one output.
  DyadicModel(ModelPtr model, const data::DyadicInterval& dyadic_transform,
              std::vector<data::OutputColumns> input_columns);

  // Refuses a token not below the vocabulary size, in a sequence or the
  // prompt.
  TensorPtr nextTokenProbs(const std::vector<uint32_t>& prompt,
                           std::vector<std::vector<uint32_t>> sequences) final;

  // One trainer run of one epoch per chunk of `max_in_memory_batches`
  // batches (the whole source without it), each followed by validation.
  // With `max_in_memory_batches` 0 the first chunk holds no batch, which the
  // trainer refuses.
  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics,
                std::optional<size_t> max_in_memory_batches,
                const std::vector<callbacks::CallbackPtr>& callbacks,
                const DistributedCommPtr& comm) final;

  ModelPtr getModel() final { return _model; }

  // The stored vocabulary size, as far as 32 bits reach.
  uint32_t vocabSize() const final;

  // Sized by the number of windows a sequence gives.
  ScoringPass scoringBytes(size_t rows, size_t prompt_length, size_t length) const final;

  // JSON rows of the transformation's input (and prompt and context)
  // columns, cast to tokens and featurized by the transformation.
  data::Loader getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                             size_t batch_size, bool shuffle);

  const std::shared_ptr<data::DyadicInterval>& dyadicTransform() const { return _dyadic_transform; }
  const std::vector<data::OutputColumns>& inputColumns() const { return _input_columns; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  DyadicModel() = default;

  // Reading refuses a null model or transformation and an unknown fill rule.
  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

  ModelPtr _model;
  std::shared_ptr<data::DyadicInterval> _dyadic_transform;
  std::vector<data::OutputColumns> _input_columns;
  size_t _vocab_size = 0;
};

}  // namespace kestrin::vorn
