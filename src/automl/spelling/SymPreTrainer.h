#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/Archive.h"
#include "automl/spelling/SpellCandidates.h"
#include "data/columns/MapInput.h"
#include "engine/IndexValueArrays.h"
#include "text/spelling/SymSpell.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// The spell checker of query reformulation: a spelling engine filled from
// the words of training rows, which turns terms into short scored lists of
// corrections and queries into candidate queries. Filling is
// single-threaded; the correcting operations only read and may run on many
// threads at once.
class SymPreTrainer {
 public:
  // The engine takes the edit distance and prefix length with its own
  // checks (the prefix must be longer than the distance).
  SymPreTrainer(uint32_t max_edit_distance, uint32_t prefix_length, bool use_word_segmentation);

  // Reads "backend", "max_edit_distance", "prefix_length" and
  // "use_word_segmentation" in that order.
  explicit SymPreTrainer(const ar::Archive& archive);

  // Counts the tokens of the one entry of every row and adds them to the
  // dictionary, each word once with its total count.
  void pretrain(const std::vector<MapInputBatch>& batches);

  void buildDictionary(const std::unordered_map<std::string, uint32_t>& word_counts);

  // At most k dictionary candidates scored max_edit_distance minus their
  // distance, and the term itself (scored by the median) when it is not
  // among them.
  CorrectionList correctTerm(const std::string& term, uint32_t k) const;

  ar::ArchivePtr toArchive() const;

  TokenCorrections correctTokens(const std::vector<std::string>& tokens, uint32_t k) const;

  // A beam search over the tokens' corrections, best sentence first,
  // followed by the unchanged tokens scored 1/n each.
  std::vector<CandidateSentence> generateCandidates(const std::vector<std::string>& tokens,
                                                    uint32_t k, uint32_t beam_width,
                                                    bool stop_at_input_token) const;

  // Every query row corrected in parallel into its candidate rows (the best
  // correction and the tokenized query), under the key of its first entry.
  CandidateQueries generateCandidateQueries(const MapInputBatch& queries) const;

  // The k best (id, score) pairs of all candidates of one query, by
  // descending score; ids are not merged. Throws std::invalid_argument
  // unless every id list has a score list at least as long.
  static vorn::IndexValueArrays mergeCandidateResults(const std::vector<std::vector<uint32_t>>& ids,
                                                      const std::vector<std::vector<float>>& scores,
                                                      uint32_t k);

  const SymSpell& backend() const { return _backend; }
  uint32_t maxEditDistance() const { return _max_edit_distance; }
  uint32_t prefixLength() const { return _prefix_length; }
  bool useWordSegmentation() const { return _use_word_segmentation; }

  // The older binary form, only ever read: the engine's older form, then the
  // three fields. A pretrainer is reached behind a shared-pointer id.
  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // The engine the older reader fills.
  SymPreTrainer();

  SymSpell _backend;
  uint32_t _max_edit_distance;
  uint32_t _prefix_length;
  bool _use_word_segmentation;
};

}  // namespace kestrin::automl::pax
