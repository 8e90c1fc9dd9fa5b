/*
 * Fills a spelling engine with counted words, then uses it to turn queries into scored
 * alternatives. Words pass from pretrain through buildDictionary into the engine; a batch of
 * queries passes down through generateCandidateQueries, generateCandidates and correctTokens to
 * correctTerm, which asks the engine. The dictionary has to be filled before corrections can come
 * from it; until then a term is answered with itself. mergeCandidateResults uses no member state
 * and ranks the ids found for several candidates of a query.
 */
#include "archive/BinaryArchives.h"

#include "automl/spelling/SymPreTrainer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"
#include "engine/LegacySave.h"
#include "text/StringManipulation.h"
#include "utils/ParallelLoop.h"

namespace kestrin::automl::pax {

namespace {

constexpr int32_t kInitialCapacity = 82765;
constexpr int32_t kCountThreshold = 1;
constexpr uint8_t kCompactLevel = 5;
constexpr int32_t kStagingCapacity = 50000;

// Works on a copy, since sorting the caller's list would part the scores from their candidates.
// The list must not be empty. Scores 2, 1, 0, 2 sort to 0, 1, 2, 2 and give (1 + 2) * 0.5 = 1.5.
float median(std::vector<float> scores) {
  std::sort(scores.begin(), scores.end());
  const size_t n = scores.size();
  return n % 2 == 1 ? scores[n / 2] : (scores[n / 2 - 1] + scores[n / 2]) * 0.5F;
}

}  // namespace

SymPreTrainer::SymPreTrainer(uint32_t max_edit_distance, uint32_t prefix_length,
                             bool use_word_segmentation)
    : _backend(kInitialCapacity, static_cast<int32_t>(max_edit_distance),
               static_cast<int32_t>(prefix_length), kCountThreshold, kCompactLevel),
      _max_edit_distance(max_edit_distance),
      _prefix_length(prefix_length),
      _use_word_segmentation(use_word_segmentation) {}

// The three values only make a valid engine to start from; load replaces the engine and all three
// fields.
SymPreTrainer::SymPreTrainer() : SymPreTrainer(2, 7, false) {}

// toArchive stores both integers as 64-bit values, so they are read with that type and then
// narrowed.
SymPreTrainer::SymPreTrainer(const ar::Archive& archive)
    : _backend(SymSpell::fromArchive(*archive.get("backend"))),
      _max_edit_distance(static_cast<uint32_t>(archive.getAs<uint64_t>("max_edit_distance"))),
      _prefix_length(static_cast<uint32_t>(archive.getAs<uint64_t>("prefix_length"))),
      _use_word_segmentation(archive.getAs<bool>("use_word_segmentation")) {}

void SymPreTrainer::pretrain(const std::vector<MapInputBatch>& batches) {
  std::unordered_map<std::string, uint32_t> word_counts;
  for (const auto& batch : batches) {
    for (const auto& row : batch) {
      // An empty row has no first entry to dereference, so it adds no words.
      if (row.empty()) {
        continue;
      }
      for (auto& token : text::tokenizeSentence(row.begin()->second)) {
        word_counts[std::move(token)]++;
      }
    }
  }
  // Counts are totalled over all batches first: a word seen twice in one batch and three times in
  // another arrives here once, with 5.
  buildDictionary(word_counts);
}

void SymPreTrainer::buildDictionary(const std::unordered_map<std::string, uint32_t>& word_counts) {
  DeleteStaging staging(kStagingCapacity);
  for (const auto& [word, count] : word_counts) {
    _backend.createDictionaryEntry(word, count, &staging);
  }
  // What the entries gathered in staging reaches the engine here, so the commit has to follow the
  // last entry.
  _backend.commitStaging(staging);
}

CorrectionList SymPreTrainer::correctTerm(const std::string& term, uint32_t k) const {
  const auto max_distance = static_cast<int32_t>(_max_edit_distance);
  const auto suggestions = _use_word_segmentation
                               ? _backend.lookupCompound(term, max_distance)
                               : _backend.lookup(term, SpellVerbosity::All, max_distance, false);
  CorrectionList list;
  for (const auto& suggestion : suggestions) {
    // Tested before adding, so a k of 0 keeps no suggestion.
    if (list.candidates.size() == k) {
      break;
    }
    list.candidates.push_back(suggestion.term);
    // Closer means higher: with a maximum distance of 2, an exact match scores 2 and a word two
    // edits away scores 0.
    list.scores.push_back(static_cast<float>(max_distance - suggestion.distance));
  }
  // The term is added beyond the limit, so the list can hold k + 1 entries and is never empty,
  // which generateCandidates needs to keep its beam alive. With k = 1 and one suggestion scored 1,
  // the term follows it with the median, also 1. Without suggestions it scores 1.
  if (std::find(list.candidates.begin(), list.candidates.end(), term) == list.candidates.end()) {
    const float score = list.scores.empty() ? 1.0F : median(list.scores);
    list.candidates.push_back(term);
    list.scores.push_back(score);
  }
  return list;
}

ar::ArchivePtr SymPreTrainer::toArchive() const {
  auto map = ar::Map::make();
  map->set("backend", _backend.toArchive());
  map->set("max_edit_distance", ar::u64(_max_edit_distance));
  map->set("prefix_length", ar::u64(_prefix_length));
  map->set("use_word_segmentation", ar::boolean(_use_word_segmentation));
  return map;
}

TokenCorrections SymPreTrainer::correctTokens(const std::vector<std::string>& tokens,
                                              uint32_t k) const {
  TokenCorrections corrections;
  for (const auto& token : tokens) {
    auto [candidates, scores] = correctTerm(token, k);
    corrections.candidates.push_back(std::move(candidates));
    corrections.scores.push_back(std::move(scores));
  }
  return corrections;
}

std::vector<CandidateSentence> SymPreTrainer::generateCandidates(
    const std::vector<std::string>& tokens, uint32_t k, uint32_t beam_width,
    bool stop_at_input_token) const {
  const size_t n = tokens.size();
  const TokenCorrections lists = correctTokens(tokens, k);
  // Starts from the unchanged query with zero scores, so positions not yet expanded add nothing to
  // a sentence's sum.
  std::vector<CandidateSentence> current{{tokens, std::vector<float>(n, 0.0F)}};
  for (size_t t = 0; t < n; t++) {
    const auto& candidates = lists.candidates[t];
    const auto& scores = lists.scores[t];
    std::vector<CandidateSentence> next;
    for (const auto& sentence : current) {
      for (size_t j = 0; j < candidates.size(); j++) {
        CandidateSentence& expanded = next.emplace_back(sentence);
        expanded.tokens[t] = candidates[j];
        expanded.scores[t] = scores[j];
        // The input token itself is kept; only the candidates listed after it are dropped.
        if (stop_at_input_token && candidates[j] == tokens[t]) {
          break;
        }
      }
    }
    // Stability settles ties by candidate order: a lone suggestion and the input token share one
    // score when k is 1, and the suggestion stays ahead.
    std::stable_sort(next.begin(), next.end(),
                     [](const CandidateSentence& a, const CandidateSentence& b) {
                       return a.score() > b.score();
                     });
    // A beam_width of 0 empties the beam, leaving just the unchanged sentence added below.
    if (next.size() > beam_width) {
      next.resize(beam_width);
    }
    current = std::move(next);
  }
  // Added after the last sort, so it stays at the end whatever its score. Four tokens get 0.25
  // each, a sum of 1. An empty query skips the loop and returns two sentences without tokens.
  current.push_back({tokens, std::vector<float>(n, 1.0F / static_cast<float>(n))});
  return current;
}

CandidateQueries SymPreTrainer::generateCandidateQueries(const MapInputBatch& queries) const {
  const size_t n = queries.size();
  std::vector<uint32_t> counts(n, 0);
  std::vector<MapInputBatch> rows(n);
  // Each task writes only to its own slots in counts and rows, so no lock is needed; joining the
  // rows waits until the loop is done, which keeps them in query order.
  parallel::forEach(n, [&](size_t i) {
    // A row without entries is corrected as the empty text under the empty key.
    std::string key;
    std::string text;
    if (!queries[i].empty()) {
      key = queries[i].begin()->first;
      text = queries[i].begin()->second;
    }
    // One candidate and a beam of one leave a single corrected sentence, and the unchanged one
    // makes two rows per query.
    const auto candidates = generateCandidates(text::tokenizeSentence(text), 1, 1, false);
    for (const auto& candidate : candidates) {
      rows[i].push_back(MapInput{{key, text::join(candidate.tokens, " ")}});
    }
    counts[i] = static_cast<uint32_t>(candidates.size());
  });

  CandidateQueries result;
  for (size_t i = 0; i < n; i++) {
    std::move(rows[i].begin(), rows[i].end(), std::back_inserter(result.queries));
    // Turns the counts into running totals in place, which works because the previous entry is
    // already a total: 2, 2, 2 becomes 2, 4, 6.
    counts[i] += i > 0 ? counts[i - 1] : 0;
  }
  result.offsets = std::move(counts);
  return result;
}

vorn::IndexValueArrays SymPreTrainer::mergeCandidateResults(
    const std::vector<std::vector<uint32_t>>& ids, const std::vector<std::vector<float>>& scores,
    uint32_t k) {
  if (scores.size() < ids.size()) {
    throw std::invalid_argument("mergeCandidateResults: got " + std::to_string(ids.size()) +
                                " id lists but only " + std::to_string(scores.size()) +
                                " score lists.");
  }
  std::vector<std::pair<uint32_t, float>> pairs;
  for (size_t i = 0; i < ids.size(); i++) {
    if (scores[i].size() < ids[i].size()) {
      throw std::invalid_argument("mergeCandidateResults: score list " + std::to_string(i) +
                                  " is shorter than its id list.");
    }
    for (size_t j = 0; j < ids[i].size(); j++) {
      pairs.emplace_back(ids[i][j], scores[i][j]);
    }
  }
  // Equal scores keep the order of the input lists. With ids {7, 3} and {7}, scores {0.9, 0.2} and
  // {0.5} and k = 2, the result is 7 twice, with 0.9 and 0.5.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  vorn::IndexValueArrays merged;
  for (size_t i = 0; i < std::min<size_t>(k, pairs.size()); i++) {
    merged.indices.push_back(pairs[i].first);
    merged.values.push_back(pairs[i].second);
  }
  return merged;
}

// The instantiation at the end covers both directions, so a body is needed here although this form
// is only read.
template <class BinaryArchive>
void SymPreTrainer::save(BinaryArchive&) const {
  vorn::refuseLegacySave();
}

template <class BinaryArchive>
void SymPreTrainer::load(BinaryArchive& archive) {
  // Everything is read into locals before the members are assigned, so a read that throws leaves
  // this object as it was.
  SymSpell backend = SymSpell::loadBinary(archive);
  uint32_t max_edit_distance;
  uint32_t prefix_length;
  bool use_word_segmentation;
  archive(max_edit_distance, prefix_length, use_word_segmentation);
  _backend = std::move(backend);
  _max_edit_distance = max_edit_distance;
  _prefix_length = prefix_length;
  _use_word_segmentation = use_word_segmentation;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(SymPreTrainer)

}  // namespace kestrin::automl::pax
