/*
 * Runs training and tagging over one shared network. For training, JSON rows pass through the
 * training transformation and a loader into batches for a Trainer. For tagging, the inference
 * transformation flattens the sentences into one row per token, the network scores them in
 * batches, and TokenPositions leads each output row back to its sentence and token. Nothing but
 * row order links the two, so the transformation has to emit exactly one row per token, in order.
 */
#include "ner/model/NerClassifier.h"

#include <stdexcept>

#include "data/TensorConversion.h"
#include "data/columns/ArrayColumn.h"
#include "data/iterators/JsonIterator.h"
#include "engine/train/Trainer.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn::NER {

namespace {

constexpr size_t kRowsPerLoad = 1000;
constexpr size_t kShuffleBufferSize = 20000;
// Counts featurised rows, which are tokens and not sentences. A sentence may therefore be split
// over two batches, which works because one TokenPositions keeps its place across them.
constexpr size_t kInferenceBatchSize = 2048;

// Walks the (sentence, token) positions that the featurised rows stand for,
// skipping sentences without tokens.
class TokenPositions {
 public:
  explicit TokenPositions(const data::ArrayColumnBase<std::string>& sentences)
      : _sentences(sentences) {}

  // The position of the next row; fails when every token has had its row.
  std::pair<size_t, size_t> next() {
    // A loop rather than a single test, so that several empty sentences in a row are passed over.
    // Sentences of 2, 0 and 1 tokens yield (0, 0), (0, 1) and (2, 0); a fourth call runs off the
    // end and throws.
    while (_sentence < _sentences.numRows() && _token >= _sentences.row(_sentence).size()) {
      _sentence++;
      _token = 0;
    }
    if (_sentence == _sentences.numRows()) {
      throw std::runtime_error("tags indices not matching");
    }
    return {_sentence, _token++};
  }

 private:
  // Held by reference, so the column has to outlive the walker. In getTags the column is the
  // earlier local and so is destroyed later.
  const data::ArrayColumnBase<std::string>& _sentences;
  size_t _sentence = 0;
  size_t _token = 0;
};

}  // namespace

NerClassifier::NerClassifier(ModelPtr model, std::vector<data::OutputColumns> input_columns,
                             data::TransformationPtr train_transformation,
                             data::TransformationPtr inference_transformation,
                             std::string tokens_column, std::string tags_column)
    : _model(std::move(model)),
      _train_transformation(std::move(train_transformation)),
      _inference_transformation(std::move(inference_transformation)),
      _input_columns(std::move(input_columns)),
      _tokens_column(std::move(tokens_column)),
      _tags_column(std::move(tags_column)) {}

History NerClassifier::train(const std::shared_ptr<dataset::DataSource>& train_data,
                             float learning_rate, uint32_t epochs, size_t batch_size,
                             const std::vector<std::string>& train_metrics,
                             const std::shared_ptr<dataset::DataSource>& val_data,
                             const std::vector<std::string>& val_metrics) const {
  if (!train_data) {
    throw std::invalid_argument("Cannot train from a null data source.");
  }
  // All training and validation batches are built before the trainer starts. The featurised data
  // is held in memory as a whole, and a row that cannot be featurised fails the call before any
  // weight changes.
  const data::LabeledBatches train_batches = getDataLoader(train_data, batch_size, true).all();
  const data::LabeledBatches val_batches =
      val_data ? getDataLoader(val_data, batch_size, false).all() : data::LabeledBatches{};

  Trainer trainer(_model, std::nullopt, 1, nullptr);
  return trainer.trainWithMetricNames(train_batches, learning_rate, epochs, train_metrics,
                                      val_batches, val_metrics, std::nullopt, false, {}, false,
                                      true, std::nullopt, nullptr);
}

data::Loader NerClassifier::getDataLoader(std::shared_ptr<dataset::DataSource> data,
                                          size_t batch_size, bool shuffle) const {
  auto rows = std::make_shared<data::JsonIterator>(
      std::move(data), std::vector<std::string>{_tokens_column, _tags_column}, kRowsPerLoad);
  // Validation data takes the training transformation too, because it needs labels. They are read
  // from the column named _tags_column after the transformation, which therefore has to leave them
  // under that name.
  return data::Loader(std::move(rows), _train_transformation, nullptr, _input_columns,
                      {data::OutputColumns(_tags_column)}, batch_size, shuffle, true,
                      kShuffleBufferSize, global_random::nextSeed());
}

SentenceTags NerClassifier::getTags(std::vector<std::vector<std::string>> tokens, uint32_t top_k,
                                    const LabelToTag& label_to_tag,
                                    const TagToLabel& tag_to_label) const {
  checkTopK(top_k, _model->outputs().at(0)->dim());

  SentenceTags tags;
  tags.reserve(tokens.size());
  // The result is shaped here because the token lists are moved into the column just below.
  // Sentences without tokens keep their empty entry, so the result lines up with the input.
  for (const auto& sentence : tokens) {
    tags.emplace_back(sentence.size());
  }
  const auto sentences = data::ArrayColumn<std::string>::make(std::move(tokens));
  data::ColumnMap::NamedColumns named;
  named.emplace(_tokens_column, sentences);
  const data::ColumnMap featurized =
      _inference_transformation->applyStateless(data::ColumnMap(std::move(named)));

  TokenPositions positions(*sentences);
  for (const TensorList& batch : data::toTensors(featurized, _input_columns, kInferenceBatchSize)) {
    const TensorPtr output = _model->forward(batch, false).at(0);
    // The whole batch is decoded before the next forward, which may reuse this output tensor.
    for (size_t row = 0; row < output->batchSize(); row++) {
      const auto [sentence, token] = positions.next();
      tags[sentence][token] =
          decodeTokenTags(output->getVector(row), sentences->row(sentence)[token], top_k,
                          label_to_tag, tag_to_label);
    }
  }
  return tags;
}

}  // namespace kestrin::vorn::NER
