#include "generative/BeamSearchDecoder.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "generative/ScoringBytes.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

struct Extension {
  std::vector<uint32_t> sequence;
  double score;
};

// The worst (highest) score on top.
struct ByScore {
  bool operator()(const Extension& a, const Extension& b) const { return a.score < b.score; }
};

using ExtensionHeap = std::priority_queue<Extension, std::vector<Extension>, ByScore>;

size_t windowStart(const std::vector<uint32_t>& sequence, size_t window) {
  return sequence.size() > window ? sequence.size() - window : 0;
}

}  // namespace

BeamSearchDecoder::BeamSearchDecoder(GenerativeModelPtr model, std::vector<uint32_t> prompt,
                                     const std::vector<uint32_t>& input_tokens,
                                     size_t prediction_chunk_size, size_t max_predictions,
                                     size_t beam_width, std::optional<float> temperature)
    : _model(std::move(model)),
      _n_input_tokens(input_tokens.size()),
      _prediction_chunk_size(prediction_chunk_size),
      _max_predictions(max_predictions),
      _beam_width(beam_width),
      _temperature(temperature),
      _candidates({input_tokens}),
      _prompt(std::move(prompt)),
      _scores({0.0}) {
  util::validateGreaterThanZero(beam_width, "beam_width");
  util::checkedNarrow(beam_width, "beam_width");
  if (temperature) {
    util::validatePositive(*temperature, "temperature");
  }
}

std::optional<std::vector<uint32_t>> BeamSearchDecoder::next() {
  const size_t length = _candidates.front().size();
  const size_t steps =
      std::min(_prediction_chunk_size, _max_predictions + _n_input_tokens - length);
  if (steps == 0) {
    return std::nullopt;
  }
  // The longest sequences that a step of this call leaves for the next
  // pass to score.
  const uint64_t scoring_bytes = _model->backend()->scoringBytes(_candidates.size(), _prompt.size(),
                                                                 saturatingAdd(length, steps));
  for (size_t i = 0; i < steps; i++) {
    step(scoring_bytes);
  }
  const auto& best = _candidates.back();
  return std::vector<uint32_t>(best.begin() + static_cast<std::ptrdiff_t>(_n_input_tokens),
                               best.end());
}

void BeamSearchDecoder::step(uint64_t scoring_bytes) {
  TensorPtr probs = _model->backend()->nextTokenProbs(_prompt, _candidates);
  if (probs->batchSize() != _candidates.size()) {
    throw std::runtime_error("Expected one row of next-token probabilities per candidate, got " +
                             std::to_string(probs->batchSize()) + " for " +
                             std::to_string(_candidates.size()) + ".");
  }
  for (size_t j = 0; j < _candidates.size(); j++) {
    if (probs->getVector(j).active_neurons != nullptr) {
      throw std::runtime_error("Expected dense rows of next-token probabilities.");
    }
    checkTokensInRow(_candidates[j], probs->getVector(j),
                     windowStart(_candidates[j], _max_predictions));
  }

  checkBeamFits(_candidates.front().size(), probs->getVector(0).len, scoring_bytes);
  ExtensionHeap heap;
  const auto k = static_cast<uint32_t>(_beam_width);
  for (size_t j = 0; j < _candidates.size(); j++) {
    VornVector& row = probs->getVector(j);
    suppressRepeats(_candidates[j], row, _max_predictions);
    if (_temperature) {
      applyTemperature(row, *_temperature);
    }
    TopKActivationsQueue top_k = row.topKNeurons(k);
    for (; !top_k.empty(); top_k.pop()) {
      const auto [p, token] = top_k.top();
      const double score = _scores[j] - static_cast<double>(std::log(p));
      if (heap.size() < _beam_width || score < heap.top().score) {
        std::vector<uint32_t> extended = _candidates[j];
        extended.push_back(token);
        heap.push({std::move(extended), score});
        if (heap.size() > _beam_width) {
          heap.pop();
        }
      }
    }
  }

  std::vector<std::vector<uint32_t>> candidates;
  std::vector<double> scores;
  for (; !heap.empty(); heap.pop()) {
    candidates.push_back(heap.top().sequence);
    scores.push_back(heap.top().score);
  }
  _candidates = std::move(candidates);
  _scores = std::move(scores);
}

void BeamSearchDecoder::checkBeamFits(size_t length, uint32_t vocab_size,
                                      uint64_t scoring_bytes) const {
  // The beam's candidates are held as whole sequences, twice over while the
  // step copies them out of its heap and while the next step hands a copy to
  // the backend, whose pass then scores each: a width far past what the rows
  // can fill costs nothing, one they can fill is refused before the first
  // copy rather than exhausting memory part way through this step or the
  // next.
  const uint64_t candidates =
      std::min<uint64_t>(_beam_width, uint64_t{_candidates.size()} * vocab_size);
  const bool another_step = length + 1 - _n_input_tokens < _max_predictions;
  const uint64_t sequence_bytes = sizeof(std::vector<uint32_t>) + (length + 1) * sizeof(uint32_t);
  const uint64_t bytes_each = saturatingAdd(2 * sequence_bytes, another_step ? scoring_bytes : 0);
  util::checkedArrayBytes({candidates}, bytes_each, "beam_width");
}

void BeamSearchDecoder::suppressRepeats(const std::vector<uint32_t>& sequence, VornVector& row,
                                        size_t window) const {
  const size_t first = windowStart(sequence, window);
  checkTokensInRow(sequence, row, first);
  const auto& punctuation = _model->punctuationTokens();
  const auto& allowed = _model->allowedRepeats();
  const float threshold = _model->punctuationRepeatThreshold();
  for (size_t i = first; i < sequence.size(); i++) {
    const uint32_t token = sequence[i];
    float& p = row.activations[token];
    if (punctuation.contains(token)) {
      if (threshold > p) {
        p = 0.0F;
      }
    } else if (!allowed.contains(token)) {
      p = 0.0F;
    }
  }
}

void BeamSearchDecoder::applyTemperature(VornVector& row, float temperature) {
  const float inverse_temperature = 1.0F / temperature;
  float sum = 0.0F;
  for (uint32_t i = 0; i < row.len; i++) {
    float& p = row.activations[i];
    if (p != 0.0F) {
      p = std::exp(std::log(p) * inverse_temperature);
    }
    sum += p;
  }
  // Every token suppressed: dividing by the zero sum would turn the row into
  // NaN, while a zero row already scores every extension +infinity.
  if (sum == 0.0F) {
    return;
  }
  const float inverse_sum = 1.0F / sum;
  for (uint32_t i = 0; i < row.len; i++) {
    row.activations[i] *= inverse_sum;
  }
}

void BeamSearchDecoder::checkTokensInRow(const std::vector<uint32_t>& sequence,
                                         const VornVector& row, size_t first) {
  for (size_t i = first; i < sequence.size(); i++) {
    if (sequence[i] >= row.len) {
      throw std::invalid_argument("Invalid token " + std::to_string(sequence[i]) +
                                  " for next-token probabilities over " + std::to_string(row.len) +
                                  " tokens.");
    }
  }
}

}  // namespace kestrin::vorn
