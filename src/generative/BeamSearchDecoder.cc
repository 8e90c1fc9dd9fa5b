/*
 * Grows a set of candidate token sequences one token at a time and keeps at most `_beam_width` of
 * them, those with the lowest sums of negative log probabilities. `next` limits its steps by the
 * chunk and by the tokens still allowed. Each step has the backend score the candidates, edits the
 * rows of probabilities in place and merges their best tokens through one heap, which empties
 * worst first, so the best candidate ends up last. `_candidates` and `_scores` run in parallel,
 * and all candidates have the same length.
 */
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

// Gives 6 for 10 tokens and a window of 4, and 0 for a sequence no longer than the window, where
// the subtraction would wrap.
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
  // `step` casts the width to uint32_t for `topKNeurons`; a wider value would be cut there.
  util::checkedNarrow(beam_width, "beam_width");
  if (temperature) {
    util::validatePositive(*temperature, "temperature");
  }
}

std::optional<std::vector<uint32_t>> BeamSearchDecoder::next(
    const InterruptCheck& interrupt_check) {
  const size_t length = _candidates.front().size();
  // With 5 input tokens, 20 predictions allowed, a chunk of 8 and a length of 21, 16 tokens are
  // generated and min(8, 4) gives 4 steps.
  const size_t steps =
      std::min(_prediction_chunk_size, _max_predictions + _n_input_tokens - length);
  if (steps == 0) {
    return std::nullopt;
  }
  // The widest pass this call will run, at the length it starts from: a
  // call that cannot run it is refused before any step.
  uint64_t rows = _candidates.size();
  const uint64_t vocab_size = _model->backend()->vocabSize();
  // The first step runs on the present rows, each later one on up to `vocab_size` times as many.
  // With 1 row, 50 tokens, a width of 1000 and 3 steps, `rows` goes 1, 50, 2500 and the check is
  // made for 1000.
  for (size_t i = 1; i < steps && rows < _beam_width && vocab_size > 1; i++) {
    rows = util::saturatingMultiply(rows, vocab_size);
  }
  checkPassFits(std::min<uint64_t>(rows, _beam_width), length);

  for (size_t i = 0; i < steps; i++) {
    if (i > 0 && interrupt_check) {
      interrupt_check();
    }
    step();
  }
  const auto& best = _candidates.back();
  return std::vector<uint32_t>(best.begin() + static_cast<std::ptrdiff_t>(_n_input_tokens),
                               best.end());
}

ScoringPass BeamSearchDecoder::passBytes(size_t rows, size_t length) const {
  ScoringPass pass = _model->backend()->scoringBytes(rows, _prompt.size(), length);
  const uint64_t copy = util::saturatingMultiply(
      rows, util::saturatingAdd(sizeof(std::vector<uint32_t>),
                                util::saturatingMultiply(length, sizeof(uint32_t))));
  pass.bytes = util::saturatingAdd(pass.bytes, copy);
  return pass;
}

uint64_t BeamSearchDecoder::beamBytes(size_t rows, uint32_t vocab_size, size_t length) const {
  // A width far past what the rows can fill costs nothing.
  const uint64_t kept = std::min<uint64_t>(_beam_width, util::saturatingMultiply(rows, vocab_size));
  const uint64_t row_best = std::min<uint64_t>(_beam_width, vocab_size);
  const uint64_t sequence =
      util::saturatingMultiply(util::saturatingAdd(length, 1), sizeof(uint32_t));
  // The heap holds one extension more than it keeps before it drops the
  // worst; a row's best tokens grow their queue by doubling, the old array
  // held while the new one fills.
  const uint64_t heap =
      util::saturatingMultiply(kept + 1, util::saturatingAdd(sizeof(Extension), sequence));
  // `kept` is at most the beam width, which the constructor holds to 32 bits, so these plain
  // products fit in 64 bits.
  const uint64_t beam = kept * (sizeof(std::vector<uint32_t>) + sizeof(double));
  const uint64_t best = row_best * 3 * sizeof(std::pair<float, uint32_t>);
  return util::saturatingAdd(util::saturatingAdd(heap, beam), best);
}

void BeamSearchDecoder::checkPassFits(size_t rows, size_t length) const {
  const ScoringPass one = passBytes(1, length);
  util::checkedArrayBytes({one.bytes}, 1, one.sized_by);
  if (rows > 1) {
    const ScoringPass pass = passBytes(rows, length);
    // Tests for at least half without doubling, which could overflow: 60 of 100 bytes compares 60
    // >= 40 and names the backend's setting, 30 of 100 compares 30 >= 70 and names the width.
    const bool features_most = pass.feature_bytes >= pass.bytes - pass.feature_bytes;
    util::checkedArrayBytes({pass.bytes}, 1, features_most ? pass.sized_by : "beam_width");
  }
}

void BeamSearchDecoder::step() {
  const size_t rows = _candidates.size();
  const size_t length = _candidates.front().size();
  // `next` checked only the length it started from; the sequences grow with each step, so each
  // step checks again.
  checkPassFits(rows, length);

  TensorPtr probs = _model->backend()->nextTokenProbs(_prompt, _candidates);
  if (probs->batchSize() != rows) {
    throw std::runtime_error("Expected one row of next-token probabilities per candidate, got " +
                             std::to_string(probs->batchSize()) + " for " + std::to_string(rows) +
                             ".");
  }
  for (size_t j = 0; j < rows; j++) {
    // The code below uses token ids as positions in `activations`, which holds only for dense
    // rows.
    if (probs->getVector(j).active_neurons != nullptr) {
      throw std::runtime_error("Expected dense rows of next-token probabilities.");
    }
    checkTokensInRow(_candidates[j], probs->getVector(j),
                     windowStart(_candidates[j], _max_predictions));
  }

  const uint32_t vocab_size = probs->getVector(0).len;
  util::checkedArrayBytes({beamBytes(rows, vocab_size, length)}, 1, "beam_width");
  const uint64_t kept = std::min<uint64_t>(_beam_width, uint64_t{rows} * vocab_size);
  // Room for the one extra entry is reserved up front, so the heap's array never grows past the
  // bytes just checked.
  std::vector<Extension> storage;
  storage.reserve(kept + 1);
  ExtensionHeap heap(ByScore{}, std::move(storage));
  const auto k = static_cast<uint32_t>(_beam_width);
  for (size_t j = 0; j < rows; j++) {
    VornVector& row = probs->getVector(j);
    // Suppression comes before the temperature so that the row is renormalised over the tokens
    // that remain.
    suppressRepeats(_candidates[j], row, _max_predictions);
    if (_temperature) {
      applyTemperature(row, *_temperature);
    }
    TopKActivationsQueue top_k = row.topKNeurons(k);
    for (; !top_k.empty(); top_k.pop()) {
      const auto [p, token] = top_k.top();
      // A parent at 1.0 and p = 0.25 give 1.0 + 1.386 = 2.386. A suppressed token has p = 0 and
      // scores +infinity, so it enters only while the heap has room.
      const double score = _scores[j] - static_cast<double>(std::log(p));
      if (heap.size() < _beam_width || score < heap.top().score) {
        std::vector<uint32_t> extended;
        extended.reserve(length + 1);
        extended.assign(_candidates[j].begin(), _candidates[j].end());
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
  candidates.reserve(heap.size());
  scores.reserve(heap.size());
  for (; !heap.empty(); heap.pop()) {
    // The order is by score alone, so the sequence can leave before its
    // entry does rather than be copied.
    auto& top = const_cast<Extension&>(heap.top());
    candidates.push_back(std::move(top.sequence));
    scores.push_back(top.score);
  }
  // The two members are replaced only here, by moves that do not throw, so an exception earlier in
  // the step leaves the previous beam whole.
  _candidates = std::move(candidates);
  _scores = std::move(scores);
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
    // Punctuation is tested first, so a token in both sets follows the threshold: at 0.9, a p of
    // 0.8 is zeroed and 0.95 stays.
    if (punctuation.contains(token)) {
      if (threshold > p) {
        p = 0.0F;
      }
    } else if (!allowed.contains(token)) {
      p = 0.0F;
    }
  }
}

// Computes the power as exp(log(p) / T). At T = 0.5 a row of 0.8 and 0.2 becomes 0.64 and 0.04,
// and dividing by their sum 0.68 gives about 0.94 and 0.06.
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

// Tokens before `first` are not examined, since the row is indexed only by tokens inside the
// window.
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
