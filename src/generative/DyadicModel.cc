/*
 * Turns token sequences into dyadic-interval features and runs them through an engine model, for
 * scoring, training and storage. Scoring and training share one transformation and one list of
 * input columns, so the model gets inputs of the same layout on both paths; scoring builds its
 * columns in memory, while training reads them through a JSON loader. The vocabulary size is taken
 * from the model's output dimension at construction, or from the archive on loading, and bounds
 * the token columns on both paths.
 */
#include "archive/BinaryArchives.h"

#include "generative/DyadicModel.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "data/columns/ArrayColumn.h"
#include "data/iterators/JsonIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "engine/train/Trainer.h"
#include "generative/ScoringBytes.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {

namespace {

constexpr size_t kRowsPerLoad = 1000;
// Room for 200 loads of kRowsPerLoad rows, so shuffling mixes rows well beyond a single load.
constexpr size_t kShuffleBufferRows = 200000;
// A record's smallest form: an empty name, an absent values column and the
// fill rule.
constexpr uint64_t kMinInputColumnBytes = 8 + 1 + 4;

// `dim` is the exclusive bound on the tokens: with a vocabulary of 100, token 99 is accepted and
// 100 is refused.
data::ColumnMap::NamedColumns tokenColumn(const std::string& name,
                                          std::vector<std::vector<uint32_t>> rows, size_t dim) {
  return {{name, data::ArrayColumn<uint32_t>::make(std::move(rows), dim)}};
}

}  // namespace

DyadicModel::DyadicModel(ModelPtr model, const data::DyadicInterval& dyadic_transform,
                         std::vector<data::OutputColumns> input_columns)
    : _model(std::move(model)),
      _dyadic_transform(std::make_shared<data::DyadicInterval>(dyadic_transform)),
      _input_columns(std::move(input_columns)) {
  // Must come before the output check, which already dereferences the model.
  if (!_model) {
    throw std::invalid_argument("Invalid parameter: model must not be null.");
  }
  if (_model->outputs().size() != 1) {
    throw std::invalid_argument("Expected model to have a single output.");
  }
  _vocab_size = _model->outputs().front()->dim();
}

TensorPtr DyadicModel::nextTokenProbs(const std::vector<uint32_t>& prompt,
                                      std::vector<std::vector<uint32_t>> sequences) {
  // Taken before the sequences are moved into their column, since the prompt column below still
  // needs the row count.
  const size_t count = sequences.size();
  data::ColumnMap columns(
      tokenColumn(_dyadic_transform->inputColumn(), std::move(sequences), _vocab_size));
  // Columns of one map need equal row counts, so the prompt is repeated for each sequence: three
  // sequences give three identical prompt rows.
  if (const auto& prompt_column = _dyadic_transform->promptColumn()) {
    columns.setColumn(*prompt_column,
                      data::ArrayColumn<uint32_t>::make(
                          std::vector<std::vector<uint32_t>>(count, prompt), _vocab_size));
  }
  data::ColumnMap features = _dyadic_transform->inferenceFeaturization(columns);
  auto inputs = data::toSingleTensorBatch(features, _input_columns);
  // Without sparsity the output row is dense and holds a score for each token. Index 0 is the sole
  // output, as the constructor requires.
  return _model->forward(inputs, /* use_sparsity= */ false).at(0);
}

// Adds up feature memory per row, scales it by `rows` and adds the model's forward pass. With 4
// intervals and length 5 the windows hold 1 + 2 + 4 + 5 = 12 tokens; a bidirectional
// transformation doubles that to 24, and a prompt of 3 makes 27 tokens in 2 * 4 + 1 = 9 rows.
ScoringPass DyadicModel::scoringBytes(size_t rows, size_t prompt_length, size_t length) const {
  const uint64_t sides = _dyadic_transform->isBidirectional() ? 2 : 1;
  uint64_t window_tokens = 0;
  // Window i spans 2^i tokens but cannot hold more than the sequence has, hence the cap at
  // `length`.
  for (uint64_t i = 0; i < _dyadic_transform->nIntervals(); i++) {
    window_tokens += std::min<uint64_t>(uint64_t{1} << i, length);
  }
  // Each window and the prompt as a column row, then as tensor ids and ones.
  const uint64_t rows_each = sides * _dyadic_transform->nIntervals() + 1;
  const uint64_t tokens_each =
      util::saturatingAdd(util::saturatingMultiply(sides, window_tokens), prompt_length);
  // A token costs 12 bytes: 4 in the column, 4 as a tensor index and 4 as a tensor value. The
  // saturating steps keep a huge request at the largest count instead of wrapping to a small one.
  const uint64_t bytes_each =
      util::saturatingAdd(util::saturatingMultiply(tokens_each, 3 * sizeof(uint32_t)),
                          rows_each * (sizeof(std::vector<uint32_t>) + sizeof(VornVector)));
  const uint64_t features = util::saturatingMultiply(rows, bytes_each);
  return {util::saturatingAdd(features, forwardBytes(*_model, rows)), features, "n_intervals"};
}

uint32_t DyadicModel::vocabSize() const {
  // Clamps before the cast, which would otherwise wrap a size beyond 32 bits to a small number.
  return static_cast<uint32_t>(std::min<size_t>(_vocab_size, std::numeric_limits<uint32_t>::max()));
}

data::Loader DyadicModel::getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                        size_t batch_size, bool shuffle) {
  std::vector<std::string> token_columns = {_dyadic_transform->inputColumn()};
  for (const auto& column :
       {_dyadic_transform->promptColumn(), _dyadic_transform->contextColumn()}) {
    if (column) {
      token_columns.push_back(*column);
    }
  }
  auto iterator = std::make_shared<data::JsonIterator>(data_source, token_columns, kRowsPerLoad);

  std::shared_ptr<data::Pipeline> pipeline;
  // Casts each text column in place, under its own name. The input column is always in the list,
  // so the pipeline is no longer null after this loop.
  for (const std::string& column : token_columns) {
    auto cast = std::make_shared<data::CastToArray<uint32_t>>(column, column, ' ', _vocab_size);
    pipeline = pipeline
                   ? pipeline->then(cast)
                   : std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{cast});
  }
  // Has to follow the casts, because the transformation works on token arrays and not on the text
  // read from JSON.
  pipeline = pipeline->then(_dyadic_transform);

  std::vector<data::OutputColumns> label_columns = {
      data::OutputColumns(_dyadic_transform->targetColumn())};
  return data::Loader(iterator, pipeline, nullptr, _input_columns, std::move(label_columns),
                      batch_size, shuffle, /* verbose= */ true, kShuffleBufferRows,
                      global_random::nextSeed());
}

History DyadicModel::train(const std::shared_ptr<dataset::DataSource>& train_data,
                           float learning_rate, uint32_t epochs, size_t batch_size,
                           const std::vector<std::string>& train_metrics,
                           const std::shared_ptr<dataset::DataSource>& val_data,
                           const std::vector<std::string>& val_metrics,
                           std::optional<size_t> max_in_memory_batches,
                           const std::vector<callbacks::CallbackPtr>& callbacks,
                           const DistributedCommPtr& comm) {
  checkTrainingSource(train_data);
  // Without a limit the chunk size is the largest count, so the first chunk takes the whole
  // source.
  const size_t chunk_batches = max_in_memory_batches.value_or(std::numeric_limits<size_t>::max());
  data::Loader train_loader = getDataLoader(train_data, batch_size, /* shuffle= */ true);
  std::optional<LabeledDataset> val_batches;
  if (val_data) {
    // Validation data is loaded once, unshuffled, and reused after each chunk, so it stays in
    // memory for the whole run.
    val_batches = getDataLoader(val_data, batch_size, /* shuffle= */ false).all();
  }

  Trainer trainer(_model, std::nullopt, 1, nullptr);
  History history;
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    // With 10 batches and a limit of 4 the chunks hold 4, 4 and 2 batches, so 3 epochs make 9
    // trainer runs. The history returned is that of the last run, or an empty one for zero epochs.
    while (auto chunk = train_loader.next(chunk_batches)) {
      history = trainer.trainWithMetricNames(
          *chunk, learning_rate, 1, train_metrics, val_batches, val_metrics, std::nullopt,
          /* use_sparsity_in_validation= */ false, callbacks,
          /* autotune_rehash_rebuild= */ false, /* verbose= */ true, std::nullopt, comm);
    }
    // The loader is exhausted here; without the restart the next epoch would get no chunk.
    train_loader.restart();
  }
  return history;
}

template <ar::OutputArchive Archive>
void DyadicModel::save(Archive& archive) const {
  archive(cereal::base_class<GenerativeBackend>(this), _model, _dyadic_transform);
  // Records are written by hand, field by field. Their order and the 32-bit width of the fill rule
  // must match what load reads.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_input_columns.size())));
  for (const data::OutputColumns& column : _input_columns) {
    archive(column.indices(), column.values(), static_cast<uint32_t>(column.valueFillType()));
  }
  archive(_vocab_size);
}

template <ar::InputArchive Archive>
void DyadicModel::load(Archive& archive) {
  archive(cereal::base_class<GenerativeBackend>(this), _model, _dyadic_transform);
  if (!_model || !_dyadic_transform) {
    throw std::runtime_error(
        "Corrupt archive: a dyadic model has no model or dyadic transformation.");
  }
  const uint64_t count = ar::loadCount(archive, kMinInputColumnBytes);
  std::vector<data::OutputColumns> input_columns;
  for (uint64_t i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    uint32_t fill = 0;
    archive(indices, values, fill);
    // Checked before the cast to the enum below, so an unknown number never becomes a fill rule.
    // SumToOne is the highest value accepted.
    if (fill > static_cast<uint32_t>(data::ValueFillType::SumToOne)) {
      throw std::runtime_error("Corrupt archive: unknown value fill type " + std::to_string(fill) +
                               ".");
    }
    // A record with a values column ignores its fill rule, though the field is still stored and
    // read.
    input_columns.push_back(
        values ? data::OutputColumns(std::move(indices), std::move(*values))
               : data::OutputColumns(std::move(indices), static_cast<data::ValueFillType>(fill)));
  }
  _input_columns = std::move(input_columns);
  archive(_vocab_size);
}

}  // namespace kestrin::vorn

// The name is written into archives to identify the backend behind a base pointer, so changing it
// makes existing archives unreadable. cereal binds the type to the archive types known at this
// point, which is why the archive header is included above.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::DyadicModel, "kestrin::vorn::DyadicModel")
