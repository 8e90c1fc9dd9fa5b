#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "data/columns/ColumnMap.h"

namespace kestrin::automl::pax {

// The balancing-sample store of the MACH backend: per document a bounded
// list of featurized rows (input indices and values, MACH buckets), drawn
// from when new examples are associated or up-voted so that the short
// trainings on them keep seeing the documents already learned.
//
// It keeps the first max_docs documents it is offered, still taking rows
// for those once full; a full list replaces a uniformly chosen row with
// every new one. Rows come in and go out as column maps under the store's
// four column names, so that they join freshly featurized rows.
class BalancingSamples {
 public:
  struct Sample {
    std::vector<uint32_t> indices;
    std::vector<float> values;
    std::vector<uint32_t> labels;

    bool operator==(const Sample&) const = default;
  };

  // Refuses max_samples_per_doc = 0, which leaves a new document no slot.
  BalancingSamples(std::string indices_col, std::string values_col, std::string labels_col,
                   std::string doc_ids_col, uint64_t indices_dim, uint64_t label_dim,
                   uint64_t max_docs, uint64_t max_samples_per_doc);

  // Refuses what the constructor refuses; documents without rows are
  // dropped.
  explicit BalancingSamples(const ar::Archive& archive);

  // The older store's rows and limits under these names and dimensions. Its
  // label vectors give their neurons only; a dense vector cannot be
  // converted.
  BalancingSamples(std::string indices_col, std::string values_col, std::string labels_col,
                   std::string doc_ids_col, uint64_t indices_dim, uint64_t label_dim,
                   const RLHFSampler& older);

  // Every row of a featurized column map under its first document id. The
  // columns are fetched before any row is added.
  void addSamples(const data::ColumnMap& columns);

  void addSample(uint32_t doc_id, Sample sample);

  // n stored rows: every document n / D times, then n mod D distinct
  // documents once more; a map without columns for n = 0.
  data::ColumnMap balancingSamples(uint64_t n);

  // What balancingSamples keeps of one drawn row: its copy, the column rows
  // it becomes and its document id.
  static uint64_t drawnRowBytes(const Sample& sample);

  // Every stored row, also when there is none.
  data::ColumnMap allBalancingSamples() const;

  ar::ArchivePtr toArchive() const;

  // Forgets every document; names, dimensions, limits and the generator's
  // state stay.
  void clear();

  const std::unordered_map<uint32_t, std::vector<Sample>>& samples() const { return _samples; }
  const std::unordered_set<uint32_t>& docIds() const { return _doc_ids; }
  uint64_t maxDocs() const { return _max_docs; }
  uint64_t maxSamplesPerDoc() const { return _max_samples_per_doc; }
  uint64_t indicesDim() const { return _indices_dim; }
  uint64_t labelDim() const { return _label_dim; }

  // The binary form inside the owner's body: the names, the dimensions and
  // limits, the documents with their rows, then the document ids. The
  // generator is not part of it.
  template <class Archive>
  void save(Archive& archive) const;

  // Refuses what the constructor refuses; documents without rows are
  // dropped, and the document ids are those of the stored documents.
  template <class Archive>
  static BalancingSamples load(Archive& archive);

 private:
  data::ColumnMap columnsOf(std::vector<Sample> samples, std::vector<uint32_t> doc_ids) const;

  std::string _indices_col;
  std::string _values_col;
  std::string _labels_col;
  std::string _doc_ids_col;
  uint64_t _indices_dim;
  uint64_t _label_dim;
  uint64_t _max_docs;
  uint64_t _max_samples_per_doc;
  std::unordered_map<uint32_t, std::vector<Sample>> _samples;
  std::unordered_set<uint32_t> _doc_ids;
  std::mt19937 _rng;
};

}  // namespace kestrin::automl::pax
