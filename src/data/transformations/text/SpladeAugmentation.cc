/*
 * Expands texts with words that a model predicts for them. Apply tokenizes the input column, runs
 * the model batch by batch and turns each row's scores into a string of vocabulary words,
 * collected in row order for the output column. The constructor checks that the model's input and
 * output are as wide as the vocabulary, which lets a position in the scores be used directly as a
 * token id. How many words are picked is either a fixed count or a fraction of the text's own
 * token count.
 */
#include "data/transformations/text/SpladeAugmentation.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "utils/Ascii.h"
#include "utils/ProgressBar.h"

namespace kestrin::data {

namespace {

// The whole of "[a-zA-Z]{3,}", as a loop: a regex engine would recurse per
// character.
bool isPlainWord(const std::string& word) {
  return word.size() >= 3 && std::all_of(word.begin(), word.end(), ascii::isAlpha);
}

// The time is cut to whole milliseconds before printing, so 1,234,567,890 ns reads "1.234000s."
// and the last three digits are zeros.
std::string completionMessage(std::chrono::steady_clock::duration elapsed) {
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  std::ostringstream message;
  message << "data augmentation completed in " << std::fixed << std::setprecision(6)
          << static_cast<double>(milliseconds) * 0.001 << "s.";
  return message.str();
}

}  // namespace

// Delegates, so settings from a config pass through the same checks as direct arguments.
SpladeAugmentation::SpladeAugmentation(std::string input_column, std::string output_column,
                                       const SpladeConfig& config)
    : SpladeAugmentation(std::move(input_column), std::move(output_column), config.model(),
                         config.tokenizer(), config.settings().n_augmented_tokens,
                         config.settings().augmentation_frac, config.settings().filter_tokens,
                         config.settings().batch_size) {}

SpladeAugmentation::SpladeAugmentation(std::string input_column, std::string output_column,
                                       vorn::ModelPtr model, WordpiecePtr tokenizer,
                                       std::optional<uint64_t> n_augmented_tokens,
                                       std::optional<float> augmentation_frac, bool filter_tokens,
                                       uint64_t batch_size)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _model(std::move(model)),
      _tokenizer(std::move(tokenizer)),
      _n_augmented_tokens(n_augmented_tokens),
      _augmentation_frac(augmentation_frac),
      _filter_tokens(filter_tokens),
      _batch_size(batch_size) {
  // Comes first because the checks below dereference both pointers.
  if (!_model || !_tokenizer) {
    throw std::invalid_argument("SpladeAugmentation needs a model and a tokenizer.");
  }
  if (_model->inputs().size() != 1 || _model->outputs().size() != 1) {
    throw std::invalid_argument("SpladeAugmentation model must have 1 input and output.");
  }
  if (_model->inputs()[0]->dim() != _tokenizer->size() ||
      _model->outputs()[0]->dim() != _tokenizer->size()) {
    throw std::invalid_argument(
        "SpladeAugmentation model input and output dim should match tokenizer vocab size.");
  }
  // Equal flags mean that both are set or neither is.
  if (_n_augmented_tokens.has_value() == _augmentation_frac.has_value()) {
    throw std::invalid_argument(
        "Must specified exactly one of n_augmented_tokens and augmentation_frac.");
  }
}

ColumnMap SpladeAugmentation::apply(ColumnMap columns, State& state) const {
  (void)state;
  // The token ids take the input column's own name, and toTensors picks them up under that name.
  // The map returned at the end is the original one with the output column added.
  TextTokenizer tokenize(_input_column, _input_column, std::nullopt, _tokenizer,
                         dataset::NGramEncoder::make(1), /* lowercase= */ false,
                         _tokenizer->size());
  auto batches =
      toTensors(tokenize.applyStateless(columns), {OutputColumns(_input_column)}, _batch_size);

  std::vector<std::string> augmented(columns.numRows());
  ProgressBar bar("augmenting data", static_cast<uint32_t>(batches.size()));
  auto start = std::chrono::steady_clock::now();

  // Turns a row of a batch into a row of the whole input: after a first batch of 100, row 5 of the
  // second fills slot 105. This relies on the batches keeping the row order.
  size_t offset = 0;
  for (const auto& batch : batches) {
    const auto& tokens = *batch.front();
    auto scores = _model->forward(batch, /* use_sparsity= */ false).front();
    forEachRow(scores->batchSize(), [&](size_t row) {
      augmented[offset + row] = augmentation(scores->getVector(row), tokens.getVector(row).len);
    });
    offset += scores->batchSize();
    bar.increment();
  }
  bar.close(completionMessage(std::chrono::steady_clock::now() - start));

  columns.setColumn(_output_column, ValueColumn<std::string>::make(std::move(augmented)));
  return columns;
}

std::string SpladeAugmentation::augmentation(const VornVector& scores, uint32_t num_tokens) const {
  // The heap never holds more than the vector's entries; a negative or NaN
  // fraction asks for none.
  uint32_t k = 0;
  if (_n_augmented_tokens) {
    k = static_cast<uint32_t>(std::min<uint64_t>(*_n_augmented_tokens, scores.len));
  } else {
    // With a fraction of 0.5, 9 tokens give 4.5 and k = 4. The product is compared with the
    // vector's length before the cast, since casting a float beyond the uint32 range is undefined.
    float product = static_cast<float>(num_tokens) * *_augmentation_frac;
    if (product >= static_cast<float>(scores.len)) {
      k = scores.len;
    } else if (product > 0) {
      k = static_cast<uint32_t>(product);
    }
  }
  auto best = scores.topKNeurons(k);

  std::string words;
  for (; !best.empty(); best.pop()) {
    std::string word = _tokenizer->tokenForId(best.top().second);
    // The filter runs after the top k were picked and nothing replaces a dropped word, so the
    // result can hold fewer than k words or be empty. "the" passes, while "at" and "x2y" do not.
    if (_filter_tokens && !isPlainWord(word)) {
      continue;
    }
    if (!words.empty()) {
      words += ' ';
    }
    words += word;
  }
  return words;
}

// Callers that archive through the base interface must be ready for this exception.
ar::ArchivePtr SpladeAugmentation::toArchive() const {
  throw std::runtime_error("toArchive is not supported for SpladeAugmentation.");
}

}  // namespace kestrin::data
