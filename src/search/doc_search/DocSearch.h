#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/doc_search/DocLshIndex.h"
#include "vector/VornBatch.h"

namespace kestrin::search {

// Semantic search over documents that are sets of dense embeddings. A fixed
// set of centroids partitions the space: each document is filed under the
// centroid nearest (by inner product) to each of its embeddings, and a query
// counts the documents filed under the centroids nearest to its embeddings.
// The best counted candidates are reranked by the late-interaction
// similarity of an 8-bit DocLshIndex. Documents are only ever added.
class DocSearch {
 public:
  using Result = std::pair<std::string, std::string>;

  // Centroid j is column j of the centroid matrix; every centroid must have
  // `dense_dim` values. Draws one seed from the process-wide generator.
  DocSearch(uint32_t hashes_per_table, uint32_t num_tables, uint32_t dense_dim,
            const std::vector<std::vector<float>>& centroids);

  DocSearch(const DocSearch&) = delete;
  DocSearch& operator=(const DocSearch&) = delete;
  virtual ~DocSearch() = default;

  // The k nearest centroids of every embedding, together, ascending and
  // without repeats; ties go to the lower centroid id.
  std::vector<uint32_t> getNearestCentroids(const VornBatch& embeddings, uint32_t k) const;

  // Files a new document under every id of `centroid_ids`. Every argument is
  // checked before anything changes: a present doc_id throws
  // exceptions::NotImplemented, a row that is not dense or not of
  // `dense_dim` values std::invalid_argument, a centroid id at or above the
  // number of centroids std::out_of_range.
  bool add_doc(const VornBatch& embeddings, const std::vector<uint32_t>& centroid_ids,
               const std::string& doc_id, const std::string& doc_text);

  // False for an unknown id; a present one throws exceptions::NotImplemented.
  bool delete_doc(const std::string& doc_id) const;

  std::optional<std::string> get_doc(const std::string& doc_id) const;

  // At most top_k (doc id, text) pairs, best first, of the num_to_rerank
  // documents filed most often under `centroid_ids`.
  std::vector<Result> query(const VornBatch& embeddings, const std::vector<uint32_t>& centroid_ids,
                            uint32_t top_k, uint32_t num_to_rerank) const;

  // The argument checks of query, in its order.
  void checkQuery(const VornBatch& embeddings, uint32_t top_k, uint32_t num_to_rerank) const;

  // Every embedding must be dense, of `dense_dim` values. Any values are
  // accepted, NaN and infinities included: the centroid choice ranks a NaN
  // score below every number.
  void checkEmbeddings(const VornBatch& embeddings) const;

  uint32_t denseDim() const { return _dense_dim; }
  const DocLshIndex<uint8_t>& sketches() const { return *_sketches; }
  uint32_t nprobeQuery() const { return _nprobe_query; }
  uint64_t numDocuments() const { return _internal_id_to_doc_id.size(); }

  // Replaces the file atomically.
  void serialize_to_file(const std::string& path) const;
  void saveToStream(std::ostream& output) const;

  static std::unique_ptr<DocSearch> deserialize_from_file(const std::string& path);
  static std::unique_ptr<DocSearch> loadFromStream(std::istream& input);

 protected:
  // Only the target of loading.
  DocSearch() = default;

  // Fills an empty index from the bytes of saveToStream. The bytes are
  // untrusted: counts are checked against the bytes left, and an index whose
  // parts disagree is refused, so nothing loaded can make a later call read
  // outside its arrays.
  void readFrom(std::istream& input);
  void readFile(const std::string& path);

 private:
  void checkCentroidIds(const std::vector<uint32_t>& centroid_ids) const;
  std::vector<uint32_t> countCandidates(const std::vector<uint32_t>& centroid_ids,
                                        uint32_t num_to_rerank) const;
  void checkLoaded() const;

  uint32_t _dense_dim = 0;
  uint32_t _nprobe_query = 0;
  uint32_t _largest_internal_id = 0;
  uint32_t _num_centroids = 0;
  std::unique_ptr<DocLshIndex<uint8_t>> _sketches;
  Eigen::MatrixXf _centroids;
  std::vector<std::vector<uint32_t>> _centroid_buckets;
  std::unordered_map<std::string, std::string> _doc_id_to_doc_text;
  std::unordered_map<std::string, uint32_t> _doc_id_to_internal_id;
  std::vector<std::string> _internal_id_to_doc_id;
};

}  // namespace kestrin::search
