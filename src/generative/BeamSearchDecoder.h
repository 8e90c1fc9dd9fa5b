#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/train/Trainer.h"
#include "generative/GenerativeModel.h"
#include "vector/VornVector.h"

namespace kestrin::vorn {

// The state of one generation, and so the whole state of a stream: the
// candidate sequences (input tokens and what was generated so far), ordered
// from the worst score to the best, with their scores, the sum of minus the
// log probability of each generated token. A failed step leaves the decoder
// as the previous step left it. Advanced by one caller at a time.
class BeamSearchDecoder {
 public:
  // Refuses a beam width of 0 (or beyond 32 bits) and a temperature that is
  // not a positive number.
  BeamSearchDecoder(GenerativeModelPtr model, std::vector<uint32_t> prompt,
                    const std::vector<uint32_t>& input_tokens, size_t prediction_chunk_size,
                    size_t max_predictions, size_t beam_width, std::optional<float> temperature);

  // Up to one chunk of steps; then every token generated so far by the best
  // candidate. Nothing, and no change, once `max_predictions` tokens are
  // generated (or for a chunk of 0). A call whose widest pass, at the length
  // it starts from, the machine cannot give is refused before its first
  // step. `interrupt_check` runs between steps; what it throws ends the
  // call, the steps before it kept.
  std::optional<std::vector<uint32_t>> next(const InterruptCheck& interrupt_check = nullptr);

  // Zeroes the row's entries of the tokens among the sequence's last
  // `window` tokens, unless a token may repeat. Refuses, before changing
  // anything, a token that the row does not cover.
  void suppressRepeats(const std::vector<uint32_t>& sequence, VornVector& row, size_t window) const;

  // Re-shapes the row as p^(1 / temperature), renormalised to sum to 1; a row
  // of zeros stays zero.
  static void applyTemperature(VornVector& row, float temperature);

  const std::vector<std::vector<uint32_t>>& candidates() const { return _candidates; }
  const std::vector<double>& scores() const { return _scores; }

  // What a step's scoring of `rows` candidates of `length` tokens allocates:
  // the copy of them it hands the backend and the backend's pass, sized by
  // the backend's setting.
  ScoringPass passBytes(size_t rows, size_t length) const;

  // What a step allocates to choose the next beam from `rows` rows over
  // `vocab_size` tokens, once they are scored: each row's best tokens, the
  // heap of extensions of `length` + 1 tokens and the beam kept from it.
  uint64_t beamBytes(size_t rows, uint32_t vocab_size, size_t length) const;

 private:
  // Refuses, before it scores anything, a pass the machine cannot give (see
  // checkPassFits), and once it has scored, naming beam_width, a next beam
  // it cannot hold.
  void step();

  // Refuses a pass over `rows` candidates of `length` tokens that the
  // machine cannot give, naming the backend's setting when a pass over one
  // candidate is already too large or the features take most of it, and
  // beam_width, which multiplies them, otherwise.
  void checkPassFits(size_t rows, size_t length) const;

  static void checkTokensInRow(const std::vector<uint32_t>& sequence, const VornVector& row,
                               size_t first);

  GenerativeModelPtr _model;
  size_t _n_input_tokens;
  size_t _prediction_chunk_size;
  size_t _max_predictions;
  size_t _beam_width;
  std::optional<float> _temperature;
  std::vector<std::vector<uint32_t>> _candidates;
  std::vector<uint32_t> _prompt;
  std::vector<double> _scores;
};

}  // namespace kestrin::vorn
