/*
 * Finds documents in two stages: a cheap count of how often each is filed under the probed
 * centroids, then a finer rerank of the best counted by their sketches. add_doc gives a document
 * the number its sketch gets, and that internal id links the centroid buckets, the sketches and
 * the id maps, so all of them must grow together. query takes centroid ids from its caller, which
 * getNearestCentroids can supply. Saving writes the fields in a fixed order, and loading reads
 * them in the same order before checking that they agree.
 */
#include "archive/BinaryArchives.h"

#include "search/doc_search/DocSearch.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

#include "hashing/FastSRP.h"
#include "search/doc_search/BestK.h"
#include "utils/Exceptions.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::search {

namespace {

// The largest 8-bit label count, matching DocLshIndex<uint8_t>. Vectors of a document past the
// first 255 do not affect its rerank score.
constexpr uint64_t kMaxDocSize = 255;
constexpr uint32_t kRangeLimit = std::numeric_limits<uint32_t>::max();

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

std::runtime_error corruptIndex(const std::string& detail) {
  return std::runtime_error("Corrupt document search index: " + detail);
}

// Shared by delete_doc and by add_doc, where a doc_id already present would mean replacing the old
// document.
[[noreturn]] void refuseDeletion() {
  throw exceptions::NotImplemented("Deleting documents is not yet implemented.");
}

}  // namespace

DocSearch::DocSearch(uint32_t hashes_per_table, uint32_t num_tables, uint32_t dense_dim,
                     const std::vector<std::vector<float>>& centroids)
    : _dense_dim(dense_dim),
      _nprobe_query(2),
      _num_centroids(static_cast<uint32_t>(centroids.size())) {
  if (hashes_per_table == 0 || num_tables == 0 || dense_dim == 0) {
    throw std::invalid_argument(
        "The passed in dense dimension, number of tables, and hashes per table must all be "
        "greater than 0.");
  }
  if (centroids.empty()) {
    throw std::invalid_argument("Must pass in at least one centroid, found 0.");
  }
  // The first test guards the narrowed _num_centroids, the second keeps the number of matrix
  // entries within a signed 64-bit index. Dividing by dense_dim is possible because zero was
  // refused above.
  if (centroids.size() > std::numeric_limits<uint32_t>::max() ||
      centroids.size() > uint64_t(std::numeric_limits<int64_t>::max()) / dense_dim) {
    throw std::bad_alloc();
  }
  // With a single centroid this is 1, as checkLoaded demands that nprobe_query not exceed the
  // number of centroids.
  _nprobe_query = std::min<uint32_t>(_num_centroids, 2);
  // The copy into the matrix below writes as many values as each centroid has, so a longer one
  // would run past its column.
  for (size_t i = 0; i < centroids.size(); i++) {
    if (centroids[i].size() != dense_dim) {
      throw std::invalid_argument(
          "Every centroids must have dimension equal to dense_dim. Instead found centroid " +
          std::to_string(i) + " with dimension of " + std::to_string(centroids[i].size()) +
          " and passed in dense_dim of " + std::to_string(dense_dim));
    }
  }
  // The seed is drawn after the argument checks, so a refused call leaves the process-wide
  // generator where it was.
  auto hash_fn = std::make_unique<hashing::FastSRP>(dense_dim, hashes_per_table, num_tables,
                                                    kRangeLimit, global_random::nextSeed());
  _sketches =
      std::make_unique<DocLshIndex<uint8_t>>(std::move(hash_fn), hashes_per_table, kMaxDocSize);
  _centroids.resize(dense_dim, _num_centroids);
  for (uint32_t j = 0; j < _num_centroids; j++) {
    // MatrixXf stores column by column, so a centroid is one contiguous run of dense_dim floats.
    std::copy(centroids[j].begin(), centroids[j].end(), _centroids.col(j).data());
  }
  _centroid_buckets.resize(_num_centroids);
}

// Callers read _dense_dim floats straight from each embedding's activations, which needs both the
// exact length and the dense layout.
void DocSearch::checkEmbeddings(const VornBatch& embeddings) const {
  for (size_t i = 0; i < embeddings.getBatchSize(); i++) {
    const VornVector& embedding = embeddings[i];
    if (embedding.len != _dense_dim) {
      throw std::invalid_argument(
          "Embedding " + std::to_string(i) + " has dimension " + std::to_string(embedding.len) +
          " but should have dimension equal to the original passed in dense dimension, " +
          std::to_string(_dense_dim));
    }
    if (!embedding.isDense()) {
      throw std::invalid_argument("Embedding " + std::to_string(i) +
                                  " is sparse but should be dense");
    }
  }
}

// add_doc and countCandidates index _centroid_buckets without a bounds check and rely on this one.
void DocSearch::checkCentroidIds(const std::vector<uint32_t>& centroid_ids) const {
  if (std::any_of(centroid_ids.begin(), centroid_ids.end(),
                  [this](uint32_t id) { return id >= _num_centroids; })) {
    throw std::out_of_range("vector");
  }
}

// Scores all embeddings against all centroids in one matrix product, picks the k best per
// embedding in parallel, and merges the picks. A k above the number of centroids yields all of
// them, and a k of 0 none.
std::vector<uint32_t> DocSearch::getNearestCentroids(const VornBatch& embeddings,
                                                     uint32_t k) const {
  checkEmbeddings(embeddings);
  const size_t rows = embeddings.getBatchSize();
  // Row-major, unlike _centroids, so that an embedding can be copied into its row as one
  // contiguous run.
  RowMajorMatrix matrix(rows, _dense_dim);
  for (size_t i = 0; i < rows; i++) {
    std::copy_n(embeddings[i].activations, _dense_dim, matrix.row(i).data());
  }
  // Entry (i, j) is the inner product of embedding i and centroid j.
  const RowMajorMatrix scores = matrix * _centroids;

  std::vector<std::vector<uint32_t>> nearest(rows);
  parallel::forEach(rows, [&](size_t i) {
    BestK<float> best(k);
    // Ids are offered in rising order because a full BestK keeps the earlier of two equal scores;
    // this is what makes ties go to the lower id.
    for (uint32_t j = 0; j < _num_centroids; j++) {
      best.offer(j, scores(i, j));
    }
    for (const auto& [id, score] : best.takeSorted()) {
      nearest[i].push_back(id);
    }
  });
  std::vector<uint32_t> ids;
  for (const auto& row : nearest) {
    ids.insert(ids.end(), row.begin(), row.end());
  }
  // unique drops only neighbouring repeats, so the sort must come first. Picks of {4, 1} and {1,
  // 3} merge to 1, 3, 4.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool DocSearch::add_doc(const VornBatch& embeddings, const std::vector<uint32_t>& centroid_ids,
                        const std::string& doc_id, const std::string& doc_text) {
  if (_doc_id_to_doc_text.contains(doc_id)) {
    refuseDeletion();
  }
  checkEmbeddings(embeddings);
  checkCentroidIds(centroid_ids);
  // Everything that can be refused has been by now. The sketch comes first because its number is
  // the id that all the steps below store.
  const auto id = static_cast<uint32_t>(_sketches->addDocument(embeddings.vectors));
  _largest_internal_id = std::max(_largest_internal_id, id);
  // An id given twice files the document twice, and countCandidates then counts both entries. With
  // no ids at all the document can still be fetched by get_doc, but no query will find it.
  for (uint32_t centroid : centroid_ids) {
    _centroid_buckets[centroid].push_back(id);
  }
  _doc_id_to_doc_text[doc_id] = doc_text;
  _doc_id_to_internal_id[doc_id] = id;
  // Internal ids run from 0 without gaps, so this adds one slot at a time.
  if (_internal_id_to_doc_id.size() <= id) {
    _internal_id_to_doc_id.resize(uint64_t(id) + 1);
  }
  _internal_id_to_doc_id[id] = doc_id;
  return true;
}

bool DocSearch::delete_doc(const std::string& doc_id) const {
  if (_doc_id_to_doc_text.contains(doc_id)) {
    refuseDeletion();
  }
  return false;
}

std::optional<std::string> DocSearch::get_doc(const std::string& doc_id) const {
  auto found = _doc_id_to_doc_text.find(doc_id);
  if (found == _doc_id_to_doc_text.end()) {
    return std::nullopt;
  }
  return found->second;
}

void DocSearch::checkQuery(const VornBatch& embeddings, uint32_t top_k,
                           uint32_t num_to_rerank) const {
  if (embeddings.getBatchSize() == 0) {
    throw std::invalid_argument("Need at least one query vector but found 0");
  }
  if (top_k == 0) {
    throw std::invalid_argument("The passed in top_k must be at least 1, was 0");
  }
  // As top_k is at least 1 here, this also refuses a num_to_rerank of 0.
  if (top_k > num_to_rerank) {
    throw std::invalid_argument("The passed in top_k must be <= the passed in num_to_rerank");
  }
  checkEmbeddings(embeddings);
}

// Ranks documents by how many entries they have in the probed buckets and returns the internal ids
// of the num_to_rerank best, highest count first. A centroid probed twice counts twice.
std::vector<uint32_t> DocSearch::countCandidates(const std::vector<uint32_t>& centroid_ids,
                                                 uint32_t num_to_rerank) const {
  checkCentroidIds(centroid_ids);
  // An empty index still gets one counter, which stays unused because its buckets are empty.
  std::vector<int32_t> counts(uint64_t(_largest_internal_id) + 1, 0);
  for (uint32_t centroid : centroid_ids) {
    for (uint32_t id : _centroid_buckets[centroid]) {
      counts[id]++;
    }
  }
  // Every probed document has a count of at least 1; zeroing it after its
  // first encounter marks it as seen.
  BestK<int32_t> best(num_to_rerank);
  // Walks the probed buckets again rather than all counters, so only documents that were found are
  // offered.
  for (uint32_t centroid : centroid_ids) {
    for (uint32_t id : _centroid_buckets[centroid]) {
      if (counts[id] != 0) {
        // If the probed buckets hold {0, 2} and {2, 5}, the counts are 1, 2 and 1. With
        // num_to_rerank 2, document 5 comes last and only equals the smallest count held, so the
        // candidates are 2, 0.
        best.offer(id, std::exchange(counts[id], 0));
      }
    }
  }
  std::vector<uint32_t> candidates;
  for (const auto& [id, count] : best.takeSorted()) {
    candidates.push_back(id);
  }
  return candidates;
}

std::vector<DocSearch::Result> DocSearch::query(const VornBatch& embeddings,
                                                const std::vector<uint32_t>& centroid_ids,
                                                uint32_t top_k, uint32_t num_to_rerank) const {
  checkQuery(embeddings, top_k, num_to_rerank);
  std::vector<uint32_t> candidates = countCandidates(centroid_ids, num_to_rerank);
  std::vector<float> scores = _sketches->scoreDocuments(embeddings.vectors, candidates);

  // Positions are sorted instead of the scores, so that each score stays aligned with its
  // candidate.
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  // Being stable, the sort leaves equal scores in candidate order, so the higher centroid count
  // wins, then the lower id.
  std::stable_sort(order.begin(), order.end(),
                   [&scores](size_t a, size_t b) { return scores[a] > scores[b]; });
  // There may be fewer candidates than top_k when the probed buckets hold few documents.
  order.resize(std::min<size_t>(order.size(), top_k));

  std::vector<Result> results;
  results.reserve(order.size());
  for (size_t position : order) {
    const std::string& doc_id = _internal_id_to_doc_id[candidates[position]];
    results.emplace_back(doc_id, _doc_id_to_doc_text.at(doc_id));
  }
  return results;
}

void DocSearch::saveToStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(_dense_dim, _nprobe_query, _largest_internal_id, _num_centroids, _sketches);
  // The dimensions go ahead of the raw floats so that readFrom can check them before it allocates.
  // The fixed 64-bit type keeps their width independent of Eigen's index type.
  const uint64_t rows = _centroids.rows();
  const uint64_t cols = _centroids.cols();
  archive(rows, cols, cereal::binary_data(_centroids.data(), rows * cols * sizeof(float)));
  archive(_centroid_buckets, _doc_id_to_doc_text, _doc_id_to_internal_id, _internal_id_to_doc_id);
}

void DocSearch::serialize_to_file(const std::string& path) const {
  util::writeFile(path, "DocRetrieval index",
                  [this](std::ostream& output) { saveToStream(output); });
}

void DocSearch::readFrom(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  archive(_dense_dim, _nprobe_query, _largest_internal_id, _num_centroids, _sketches);
  uint64_t rows = 0;
  uint64_t cols = 0;
  archive(rows, cols);
  // _dense_dim and _num_centroids are 32-bit, so this comparison also bounds the two 64-bit sizes
  // before they are multiplied.
  if (rows != _dense_dim || cols != _num_centroids) {
    throw corruptIndex("the centroid matrix must be dense_dim x num_centroids = " +
                       std::to_string(_dense_dim) + " x " + std::to_string(_num_centroids) +
                       ", found " + std::to_string(rows) + " x " + std::to_string(cols) + ".");
  }
  // Both factors are below 2^32, so the product fits.
  ar::checkCount(archive, rows * cols, sizeof(float));
  // Allocated only after the count check, so a size the input cannot back is refused first.
  _centroids.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  archive(cereal::binary_data(_centroids.data(), rows * cols * sizeof(float)));
  archive(_centroid_buckets, _doc_id_to_doc_text, _doc_id_to_internal_id, _internal_id_to_doc_id);
  checkLoaded();
}

// Checks the rules that add_doc and the constructor keep and that later calls rely on without
// testing. The sketches have already checked their own parts while being read.
void DocSearch::checkLoaded() const {
  if (!_sketches) {
    throw corruptIndex("it has no document sketches.");
  }
  if (_dense_dim == 0 || _num_centroids == 0 || _nprobe_query == 0 ||
      _nprobe_query > _num_centroids) {
    throw corruptIndex(
        "dense_dim and num_centroids must be positive and nprobe_query between 1 "
        "and num_centroids.");
  }
  // checkCentroidIds compares only with _num_centroids, so a shorter list of buckets would be read
  // past its end.
  if (_centroid_buckets.size() != _num_centroids) {
    throw corruptIndex("it must hold one bucket per centroid.");
  }
  const uint64_t documents = _sketches->numDocuments();
  // countCandidates sizes its counters from this field: 3 documents need 2 here, and an empty
  // index has 0.
  if (_largest_internal_id != (documents == 0 ? 0 : documents - 1)) {
    throw corruptIndex("largest_internal_id must be the number of documents less 1.");
  }
  for (const auto& bucket : _centroid_buckets) {
    // These ids index the counters in countCandidates and then the sketches.
    if (std::any_of(bucket.begin(), bucket.end(),
                    [documents](uint32_t id) { return id >= documents; })) {
      throw corruptIndex("a bucket holds an internal id without a document.");
    }
  }
  if (_internal_id_to_doc_id.size() != documents || _doc_id_to_internal_id.size() != documents ||
      _doc_id_to_doc_text.size() != documents) {
    throw corruptIndex("the id maps must hold one entry per document.");
  }
  // Each internal id must lead to a doc id that leads back to it, so no two can share one. With
  // the equal sizes checked above, this leaves no room for stray entries in the maps.
  for (uint64_t id = 0; id < documents; id++) {
    const std::string& doc_id = _internal_id_to_doc_id[id];
    auto internal = _doc_id_to_internal_id.find(doc_id);
    if (internal == _doc_id_to_internal_id.end() || internal->second != id ||
        !_doc_id_to_doc_text.contains(doc_id)) {
      throw corruptIndex("the id maps disagree on internal id " + std::to_string(id) + ".");
    }
  }
}

void DocSearch::readFile(const std::string& path) {
  // Binary mode keeps platforms that translate line endings from altering the bytes.
  std::ifstream input = util::openInputFile(path, std::ios::in | std::ios::binary);
  readFrom(input);
}

std::unique_ptr<DocSearch> DocSearch::loadFromStream(std::istream& input) {
  // make_unique cannot reach the protected constructor. If reading throws, the pointer frees the
  // half-filled index, so a caller receives only one that passed checkLoaded.
  std::unique_ptr<DocSearch> index(new DocSearch());
  index->readFrom(input);
  return index;
}

std::unique_ptr<DocSearch> DocSearch::deserialize_from_file(const std::string& path) {
  std::unique_ptr<DocSearch> index(new DocSearch());
  index->readFile(path);
  return index;
}

}  // namespace kestrin::search
