/*
 * Answers queries with several MACH retrievers together by adding up the bucket scores that each
 * model gives an entity. Both public calls validate the ensemble and then share one path: every
 * model scores the whole query batch, each query gets a candidate set, and each candidate is
 * scored through every retriever's own index. Candidates come either from the retrievers' best
 * buckets or from the caller. The loops use one level of parallelism at a time, over queries when
 * there are two or more and over retrievers when there is one.
 */
#include "mach/MachRetriever.h"

#include <algorithm>
#include <stdexcept>

#include "data/columns/ValueColumn.h"
#include "utils/ParallelLoop.h"

namespace kestrin::mach {

namespace {

// The failure of the last failing iteration is raised after a loop.
constexpr auto kKeepLastFailure = parallel::ErrorCapture::Keep::Last;

}  // namespace

std::vector<MachRetriever::Scores> MachRetriever::ensemble_search(
    const Ensemble& retrievers, const std::vector<std::string>& queries, uint32_t top_k) {
  checkEnsemble(retrievers);
  return ensembleResults(retrievers, queries, top_k,
                         [&](const std::vector<vorn::TensorPtr>& outputs, size_t q) {
                           return ensembleCandidates(retrievers, outputs, q);
                         });
}

std::vector<MachRetriever::Scores> MachRetriever::ensemble_rank(
    const Ensemble& retrievers, const std::vector<std::string>& queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates, uint32_t top_k) {
  if (candidates.size() != queries.size()) {
    throw std::invalid_argument("Number of candidate sets and queries must match.");
  }
  checkEnsemble(retrievers);
  return ensembleResults(
      retrievers, queries, top_k,
      [&](const std::vector<vorn::TensorPtr>&, size_t q) { return candidates[q]; });
}

// Later steps read retrievers[0] and outputs[0] without a check, so an empty ensemble has to stop
// here. Sameness is judged by pointer, not by content: a single query runs the retrievers in
// parallel, and one object listed twice would put two threads into the same model's forward pass.
void MachRetriever::checkEnsemble(const Ensemble& retrievers) {
  if (retrievers.empty()) {
    throw std::invalid_argument("An ensemble needs at least one retriever.");
  }
  std::unordered_set<const MachRetriever*> distinct;
  for (const auto& retriever : retrievers) {
    if (!retriever) {
      throw std::invalid_argument("An ensemble cannot hold a null retriever.");
    }
    if (!distinct.insert(retriever.get()).second) {
      throw std::invalid_argument("An ensemble cannot hold the same retriever twice.");
    }
  }
}

std::vector<MachRetriever::Scores> MachRetriever::ensembleResults(
    const Ensemble& retrievers, const std::vector<std::string>& queries, uint32_t top_k,
    const std::function<std::unordered_set<uint32_t>(const std::vector<vorn::TensorPtr>&, size_t)>&
        candidates_of) {
  std::vector<Scores> results(queries.size());
  if (queries.empty()) {
    return results;
  }
  auto outputs = ensembleOutputs(retrievers, queries);
  parallel::forEachIf(
      queries.size() >= 2, queries.size(),
      [&](size_t q) {
        Scores scores;
        for (uint32_t id : candidates_of(outputs, q)) {
          // The score has to start at zero because ensembleScores adds to it instead of
          // overwriting it.
          scores.emplace_back(id, 0.0);
        }
        ensembleScores(retrievers, outputs, q, scores);
        // Totals are summed as double but compared as float, so 1.0 and 1.000000001 count as a
        // tie, and std::sort promises no order among ties.
        std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
          return static_cast<float>(a.second) > static_cast<float>(b.second);
        });
        // Without the guard, resize would pad a short list with made-up entries of id 0 and score
        // 0.
        if (top_k < scores.size()) {
          scores.resize(top_k);
        }
        results[q] = std::move(scores);
      },
      kKeepLastFailure);
  return results;
}

std::vector<vorn::TensorPtr> MachRetriever::ensembleOutputs(
    const Ensemble& retrievers, const std::vector<std::string>& queries) {
  data::ColumnMap columns(
      {{retrievers[0]->_text_column, data::ValueColumn<std::string>::make(std::vector(queries))}});
  std::vector<vorn::TensorPtr> outputs(retrievers.size());
  parallel::forEachIf(
      queries.size() == 1, retrievers.size(),
      [&](size_t i) {
        outputs[i] = retrievers[i]->scoreBuckets(columns, /* use_sparsity= */ false);
      },
      kKeepLastFailure);
  return outputs;
}

std::unordered_set<uint32_t> MachRetriever::ensembleCandidates(
    const Ensemble& retrievers, const std::vector<vorn::TensorPtr>& outputs, size_t q) {
  std::vector<std::unordered_set<uint32_t>> found(retrievers.size());
  parallel::forEachIf(
      outputs[0]->batchSize() == 1, retrievers.size(),
      [&](size_t i) {
        const auto& mach_index = retrievers[i]->index();
        auto top = outputs[i]->getVector(q).topKNeurons(retrievers[i]->_n_buckets_to_eval);
        // Each iteration fills only its own set, so the loop needs no lock, and an entity held by
        // several of the popped buckets is kept once.
        for (; !top.empty(); top.pop()) {
          const auto& entities = mach_index->entitiesByHash(top.top().second);
          found[i].insert(entities.begin(), entities.end());
        }
      },
      kKeepLastFailure);
  // One retriever finding an id is enough to make it a candidate; ensembleScores then scores it
  // under all of them.
  std::unordered_set<uint32_t> candidates;
  for (const auto& ids : found) {
    candidates.insert(ids.begin(), ids.end());
  }
  return candidates;
}

void MachRetriever::ensembleScores(const Ensemble& retrievers,
                                   const std::vector<vorn::TensorPtr>& outputs, size_t q,
                                   Scores& candidates) {
  // Each retriever works on its own copy, and the copies keep the ids in one order, so position c
  // means the same id in all of them.
  std::vector<Scores> per_retriever(retrievers.size(), candidates);
  parallel::forEachIf(
      outputs[0]->batchSize() == 1, retrievers.size(),
      [&](size_t i) {
        const auto& mach_index = retrievers[i]->index();
        const VornVector& row = outputs[i]->getVector(q);
        for (auto& [id, score] : per_retriever[i]) {
          score = 0;
          for (uint32_t bucket : mach_index->getHashes(id)) {
            score += static_cast<double>(row.activations[bucket]);
          }
        }
      },
      kKeepLastFailure);
  // Adding up after the loop, in ensemble order, keeps rounding independent of thread timing.
  // Bucket scores of 0.5 and 0.25 from one retriever and 0.5 and 0.5 from another give a total of
  // 1.75.
  for (const auto& scores : per_retriever) {
    for (size_t c = 0; c < candidates.size(); c++) {
      candidates[c].second += scores[c].second;
    }
  }
}

}  // namespace kestrin::mach
