/*
 * Answers queries with one retriever, either by finding entities or by ranking given candidates.
 * Text queries are wrapped in a column map, tokenized through the shared state and sent through
 * the model as a single batch; each output row is then turned into results with the index. Search
 * and rank share the row loop and differ in the function applied to each row, and the single-query
 * forms wrap their argument and take the first result.
 */
#include "mach/MachRetriever.h"

#include <algorithm>
#include <stdexcept>

#include "data/TensorConversion.h"
#include "data/columns/ValueColumn.h"
#include "utils/ParallelLoop.h"

namespace kestrin::mach {

std::vector<std::vector<uint32_t>> MachRetriever::predictBuckets(data::ColumnMap columns,
                                                                 bool use_sparsity,
                                                                 std::optional<uint32_t> k,
                                                                 bool force_non_empty) {
  // The row count has to be read before the columns are moved into scoreBuckets.
  std::vector<std::vector<uint32_t>> buckets(columns.numRows());
  auto output = scoreBuckets(std::move(columns), use_sparsity);
  const auto& mach_index = index();
  // The default is the number of buckets the index assigns to one entity, so a prediction is as
  // long as an entity's own bucket list.
  uint32_t num_buckets = k.value_or(mach_index->numHashes());
  parallel::forEach(buckets.size(), [&](size_t row) {
    const VornVector& scores = output->getVector(row);
    auto top = force_non_empty ? mach_index->topBuckets(scores, num_buckets)
                               : scores.topKNeurons(num_buckets);
    while (!top.empty()) {
      buckets[row].push_back(top.top().second);
      top.pop();
    }
    // The queue's pop order is turned round: buckets popped as 7, 3, 9 are returned as 9, 3, 7.
    std::reverse(buckets[row].begin(), buckets[row].end());
  });
  return buckets;
}

// All rows go into one batch, so output row i belongs to query row i, which the callers rely on.
// The model is built with a single output, hence the index 0.
vorn::TensorPtr MachRetriever::scoreBuckets(data::ColumnMap columns, bool use_sparsity) {
  columns = _text_transform->apply(std::move(columns), *_state);
  auto inputs = data::toSingleTensorBatch(columns, _vorn_input_columns);
  return _model->forward(inputs, use_sparsity).at(0);
}

std::vector<MachRetriever::Scores> MachRetriever::search(data::ColumnMap queries, uint32_t top_k,
                                                         bool sparse_inference) {
  return scoreEachRow(std::move(queries), sparse_inference, [&](const VornVector& output, size_t) {
    return index()->decode(output, top_k, _n_buckets_to_eval);
  });
}

std::vector<MachRetriever::Scores> MachRetriever::rank(
    data::ColumnMap queries, const std::vector<std::unordered_set<uint32_t>>& candidates,
    std::optional<uint32_t> top_k, bool sparse_inference) {
  // This check comes before the model runs and guards candidates[row] below, which would otherwise
  // read past the end when there are fewer sets than queries.
  if (candidates.size() != queries.numRows()) {
    throw std::invalid_argument("Number of queries must match number of candidate sets.");
  }
  return scoreEachRow(std::move(queries), sparse_inference,
                      [&](const VornVector& output, size_t row) {
                        return index()->scoreCandidates(output, candidates[row], top_k);
                      });
}

std::vector<MachRetriever::Scores> MachRetriever::scoreEachRow(
    data::ColumnMap queries, bool sparse_inference,
    const std::function<Scores(const VornVector&, size_t)>& score_row) {
  std::vector<Scores> results(queries.numRows());
  // No queries means no forward pass, so the model is not given an empty batch.
  if (results.empty()) {
    return results;
  }
  auto output = scoreBuckets(std::move(queries), sparse_inference);
  // Each iteration writes only its own slot of the presized vector, so the rows need no lock and
  // keep the order of the queries.
  parallel::forEach(
      results.size(), [&](size_t row) { results[row] = score_row(output->getVector(row), row); },
      parallel::ErrorCapture::Keep::Last);
  return results;
}

data::ColumnMap MachRetriever::textColumns(const std::vector<std::string>& texts) const {
  return data::ColumnMap(
      {{_text_column, data::ValueColumn<std::string>::make(std::vector(texts))}});
}

std::vector<MachRetriever::Scores> MachRetriever::search(const std::vector<std::string>& queries,
                                                         uint32_t top_k, bool sparse_inference) {
  return search(textColumns(queries), top_k, sparse_inference);
}

MachRetriever::Scores MachRetriever::search(const std::string& query, uint32_t top_k,
                                            bool sparse_inference) {
  // One query yields exactly one result row, so front() has an element even when that row holds no
  // matches.
  return search(std::vector<std::string>{query}, top_k, sparse_inference).front();
}

std::vector<MachRetriever::Scores> MachRetriever::rank(
    const std::vector<std::string>& queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates, uint32_t top_k,
    bool sparse_inference) {
  return rank(textColumns(queries), candidates, top_k, sparse_inference);
}

MachRetriever::Scores MachRetriever::rank(const std::string& query,
                                          const std::unordered_set<uint32_t>& candidates,
                                          uint32_t top_k, bool sparse_inference) {
  // The braces around candidates deduce a vector holding one set, which matches the one query and
  // passes the size check.
  return rank(std::vector<std::string>{query}, std::vector{candidates}, top_k, sparse_inference)
      .front();
}

}  // namespace kestrin::mach
