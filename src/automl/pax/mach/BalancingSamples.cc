/*
 * Stores labelled rows by document, with caps on documents and on rows per document, and hands
 * them back as column maps. Rows arrive from columns, from an archive or from an older
 * RLHFSampler, and leave through columnsOf, either drawn at random or all at once. `_samples`
 * holds the rows and `_doc_ids` the ids used for drawing, so the two must change together. The
 * random generator is not archived: a loaded store starts with a fresh one.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/mach/BalancingSamples.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <limits>
#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"
#include "automl/pax/mach/StoreRules.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// Document ids have no bound, so the id column takes every id below 2^32 - 1.
constexpr size_t kDocIdDim = std::numeric_limits<uint32_t>::max();

// A stored document is its id and its row count; a row its three counts.
constexpr uint64_t kMinDocumentBytes = sizeof(uint32_t) + sizeof(uint64_t);
// Three empty lists still store their 8-byte counts, so a row takes at least 24 bytes; a document
// without rows takes 4 + 8 = 12. Loading passes these lower bounds along with each count it reads.
constexpr uint64_t kMinSampleBytes = 3 * sizeof(uint64_t);

// Copies the row, so a stored sample does not depend on the lifetime of the column it came from.
template <class T>
std::vector<T> rowOf(const data::ArrayColumnBase<T>& column, size_t row) {
  auto view = column.row(row);
  return std::vector<T>(view.begin(), view.end());
}

// Guards parallel archive lists of different lengths. With three index rows and two value rows,
// the read at position 2 throws instead of running past the end.
template <class T>
const T& checkedAt(const std::vector<T>& list, size_t position) {
  if (position >= list.size()) {
    throw std::out_of_range("vector");
  }
  return list[position];
}

}  // namespace

BalancingSamples::BalancingSamples(std::string indices_col, std::string values_col,
                                   std::string labels_col, std::string doc_ids_col,
                                   uint64_t indices_dim, uint64_t label_dim, uint64_t max_docs,
                                   uint64_t max_samples_per_doc)
    : _indices_col(std::move(indices_col)),
      _values_col(std::move(values_col)),
      _labels_col(std::move(labels_col)),
      _doc_ids_col(std::move(doc_ids_col)),
      _indices_dim(indices_dim),
      _label_dim(label_dim),
      _max_docs(max_docs),
      _max_samples_per_doc(max_samples_per_doc),
      _rng(store_rules::freshGenerator()) {
  // The other constructors and the binary load come through here, so a zero row cap is refused
  // from an archive too. A zero `max_docs` passes, and addSample then turns away every new
  // document.
  util::validateGreaterThanZero(_max_samples_per_doc, "max_samples_per_doc");
}

BalancingSamples::BalancingSamples(const ar::Archive& archive)
    : BalancingSamples(
          archive.getAs<std::string>("indices_col"), archive.getAs<std::string>("values_col"),
          archive.getAs<std::string>("labels_col"), archive.getAs<std::string>("doc_ids_col"),
          archive.getAs<uint64_t>("indices_dim"), archive.getAs<uint64_t>("label_dim"),
          archive.getAs<uint64_t>("max_docs"), archive.getAs<uint64_t>("max_samples_per_doc")) {
  for (const auto& document : archive.get("balancing_samples")->list()) {
    // The three lists are parallel: entry k of each belongs to the same row, and the index list
    // sets how many rows are read.
    const auto& indices = document->getAs<std::vector<std::vector<uint32_t>>>("indices");
    const auto& values = document->getAs<std::vector<std::vector<float>>>("values");
    const auto& labels = document->getAs<std::vector<std::vector<uint32_t>>>("labels");
    std::vector<Sample> samples;
    samples.reserve(indices.size());
    for (size_t k = 0; k < indices.size(); k++) {
      samples.push_back({indices[k], checkedAt(values, k), checkedAt(labels, k)});
    }
    // toArchive widens the id to 64 bits, so the cast gives back the value it wrote. If an id
    // occurs twice, the later document replaces the earlier rows.
    const auto doc_id = static_cast<uint32_t>(document->getAs<uint64_t>("doc_id"));
    _samples[doc_id] = std::move(samples);
    _doc_ids.insert(doc_id);
  }
  store_rules::dropEmptyDocuments(_samples, _doc_ids);
}

BalancingSamples::BalancingSamples(std::string indices_col, std::string values_col,
                                   std::string labels_col, std::string doc_ids_col,
                                   uint64_t indices_dim, uint64_t label_dim,
                                   const RLHFSampler& older)
    : BalancingSamples(std::move(indices_col), std::move(values_col), std::move(labels_col),
                       std::move(doc_ids_col), indices_dim, label_dim, older.maxDocs(),
                       older.maxSamplesPerDoc()) {
  // The ids are copied as a whole and the rows converted one by one below. Both caps were already
  // taken over from the older sampler by the delegated constructor.
  _doc_ids = older.docIds();
  _samples.reserve(older.samples().size());
  for (const auto& [doc_id, pairs] : older.samples()) {
    auto& samples = _samples[doc_id];
    for (const auto& [input, label] : pairs) {
      // A dense vector has no list of active neurons to copy, so a single one, as input or label,
      // stops the whole conversion.
      if (input.isDense() || label.isDense()) {
        throw std::invalid_argument("Cannot convert balancing samples.");
      }
      // Inputs keep their indices and weights. For labels only the ids are kept; their activations
      // are dropped.
      samples.push_back(
          {std::vector<uint32_t>(input.active_neurons, input.active_neurons + input.len),
           std::vector<float>(input.activations, input.activations + input.len),
           std::vector<uint32_t>(label.active_neurons, label.active_neurons + label.len)});
    }
  }
}

void BalancingSamples::addSamples(const data::ColumnMap& columns) {
  auto indices = columns.getArrayColumn<uint32_t>(_indices_col);
  auto values = columns.getArrayColumn<float>(_values_col);
  auto labels = columns.getArrayColumn<uint32_t>(_labels_col);
  auto doc_ids = columns.getArrayColumn<uint32_t>(_doc_ids_col);
  for (size_t row = 0; row < columns.numRows(); row++) {
    // The id column is read as an array column, and the first entry of a row is its document id,
    // so each row needs at least one entry.
    const uint32_t doc_id = doc_ids->row(row)[0];
    addSample(doc_id, {rowOf(*indices, row), rowOf(*values, row), rowOf(*labels, row)});
  }
}

void BalancingSamples::addSample(uint32_t doc_id, Sample sample) {
  // The document cap only turns away new documents. With `max_docs` 2 and documents 5 and 9
  // stored, a row for 7 is ignored, while another row for 5 goes on to the store, where the cap
  // per document applies.
  if (_samples.size() >= _max_docs && !_samples.contains(doc_id)) {
    return;
  }
  store_rules::store(_samples, _doc_ids, doc_id, std::move(sample), _max_samples_per_doc, _rng);
}

data::ColumnMap BalancingSamples::balancingSamples(uint64_t n) {
  // The result here has no columns at all, rather than four empty ones, so a caller must not look
  // columns up by name after asking for zero rows.
  if (n == 0) {
    return data::ColumnMap({});
  }
  std::vector<Sample> drawn;
  std::vector<uint32_t> doc_ids;
  store_rules::draw(_samples, _doc_ids, n, _rng, drawnRowBytes,
                    [&](uint32_t doc_id, const Sample& sample) {
                      // Reserved at the first row, once the draw's size has
                      // been checked.
                      if (drawn.empty()) {
                        drawn.reserve(n);
                        doc_ids.reserve(n);
                      }
                      // Copied, not moved: the row stays in the store and can be drawn again by a
                      // later call.
                      drawn.push_back(sample);
                      doc_ids.push_back(doc_id);
                    });
  return columnsOf(std::move(drawn), std::move(doc_ids));
}

// Estimates the memory one drawn row needs. The Sample size counts twice because columnsOf builds
// new list headers while the drawn samples still exist; the contents count once because they are
// moved. With 3 indices, 3 values and 1 label the contents take 12 + 12 + 4 = 28 bytes, so a
// 72-byte Sample gives 144 + 4 + 28 = 176.
uint64_t BalancingSamples::drawnRowBytes(const Sample& sample) {
  const uint64_t lists = sample.indices.size() * sizeof(uint32_t) +
                         sample.values.size() * sizeof(float) +
                         sample.labels.size() * sizeof(uint32_t);
  return 2 * sizeof(Sample) + sizeof(uint32_t) + lists;
}

data::ColumnMap BalancingSamples::allBalancingSamples() const {
  std::vector<Sample> all;
  std::vector<uint32_t> doc_ids;
  // Uses no randomness and leaves the store as it is. Rows of one document stay together, but the
  // order of documents is that of the map's iteration.
  for (const auto& [doc_id, samples] : _samples) {
    for (const auto& sample : samples) {
      all.push_back(sample);
      doc_ids.push_back(doc_id);
    }
  }
  return columnsOf(std::move(all), std::move(doc_ids));
}

data::ColumnMap BalancingSamples::columnsOf(std::vector<Sample> samples,
                                            std::vector<uint32_t> doc_ids) const {
  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<uint32_t>> labels;
  indices.reserve(samples.size());
  values.reserve(samples.size());
  labels.reserve(samples.size());
  // The samples were passed by value, so their lists can be moved out without copying the
  // contents.
  for (auto& sample : samples) {
    indices.push_back(std::move(sample.indices));
    values.push_back(std::move(sample.values));
    labels.push_back(std::move(sample.labels));
  }
  // Row i of all four columns describes the same sample, which holds because both callers append
  // to the samples and the ids in step.
  return data::ColumnMap({
      {_indices_col, data::ArrayColumn<uint32_t>::make(std::move(indices), _indices_dim)},
      {_values_col, data::ArrayColumn<float>::make(std::move(values))},
      {_labels_col, data::ArrayColumn<uint32_t>::make(std::move(labels), _label_dim)},
      {_doc_ids_col, data::ValueColumn<uint32_t>::make(std::move(doc_ids), kDocIdDim)},
  });
}

ar::ArchivePtr BalancingSamples::toArchive() const {
  auto map = ar::Map::make();
  map->set("indices_col", ar::str(_indices_col));
  map->set("values_col", ar::str(_values_col));
  map->set("labels_col", ar::str(_labels_col));
  map->set("doc_ids_col", ar::str(_doc_ids_col));
  map->set("indices_dim", ar::u64(_indices_dim));
  map->set("label_dim", ar::u64(_label_dim));
  map->set("max_docs", ar::u64(_max_docs));
  map->set("max_samples_per_doc", ar::u64(_max_samples_per_doc));

  // Writes one entry per document, its rows split into three parallel lists. `_doc_ids` is not
  // written, since the archive constructor rebuilds it from the documents.
  auto documents = ar::List::make();
  for (const auto& [doc_id, samples] : _samples) {
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> labels;
    for (const auto& sample : samples) {
      indices.push_back(sample.indices);
      values.push_back(sample.values);
      labels.push_back(sample.labels);
    }
    auto document = ar::Map::make();
    document->set("doc_id", ar::u64(doc_id));
    document->set("indices", ar::vecVecU32(std::move(indices)));
    document->set("values", ar::vecVecF32(std::move(values)));
    document->set("labels", ar::vecVecU32(std::move(labels)));
    documents->append(document);
  }
  map->set("balancing_samples", documents);
  return map;
}

// Empties both containers together, so no id is left to draw without rows. Column names,
// dimensions, caps and the generator stay, and the store can be filled again.
void BalancingSamples::clear() {
  _samples.clear();
  _doc_ids.clear();
}

template <class Archive>
void BalancingSamples::save(Archive& archive) const {
  // The binary form is positional, so the order of fields here and in load must stay the same; any
  // change makes existing archives unreadable.
  archive(_indices_col, _values_col, _labels_col, _doc_ids_col, _indices_dim, _label_dim, _max_docs,
          _max_samples_per_doc);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_samples.size())));
  for (const auto& [doc_id, samples] : _samples) {
    archive(doc_id, cereal::make_size_tag(static_cast<cereal::size_type>(samples.size())));
    for (const auto& sample : samples) {
      archive(sample.indices, sample.values, sample.labels);
    }
  }
  // Unlike toArchive, this form stores the ids as a separate list after the documents, and load
  // reads them back from there.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_doc_ids.size())));
  for (uint32_t doc_id : _doc_ids) {
    archive(doc_id);
  }
}

template <class Archive>
BalancingSamples BalancingSamples::load(Archive& archive) {
  std::string indices_col, values_col, labels_col, doc_ids_col;
  uint64_t indices_dim, label_dim, max_docs, max_samples_per_doc;
  archive(indices_col, values_col, labels_col, doc_ids_col, indices_dim, label_dim, max_docs,
          max_samples_per_doc);
  // The store is built before any row is read, so a row cap of zero is refused at once.
  BalancingSamples store(std::move(indices_col), std::move(values_col), std::move(labels_col),
                         std::move(doc_ids_col), indices_dim, label_dim, max_docs,
                         max_samples_per_doc);

  const uint64_t num_docs = ar::loadCount(archive, kMinDocumentBytes);
  for (uint64_t doc = 0; doc < num_docs; doc++) {
    uint32_t doc_id;
    archive(doc_id);
    const uint64_t num_samples = ar::loadCount(archive, kMinSampleBytes);
    // No space is reserved from the stored count, so memory grows only with the rows actually
    // read.
    std::vector<Sample> samples;
    for (uint64_t i = 0; i < num_samples; i++) {
      Sample sample;
      archive(sample.indices, sample.values, sample.labels);
      samples.push_back(std::move(sample));
    }
    // When an id is repeated, the first document is kept. The repeated one's rows have been read
    // from the stream by then, so the next read still starts at the right place.
    store._samples.try_emplace(doc_id, std::move(samples));
  }
  const uint64_t num_ids = ar::loadCount(archive, sizeof(uint32_t));
  for (uint64_t i = 0; i < num_ids; i++) {
    uint32_t doc_id;
    archive(doc_id);
    store._doc_ids.insert(doc_id);
  }
  // The stream can hold a document with a count of zero rows, and the ids come from a list of
  // their own, so both containers go through the cleanup together.
  store_rules::dropEmptyDocuments(store._samples, store._doc_ids);
  return store;
}

// The template bodies live in this source file, so other files can only link against the archive
// types listed here. Saving covers the two `ar` output archives; loading also accepts cereal's own
// two input archives. A further archive type needs its own line.
template void BalancingSamples::save(ar::BinaryOutputArchive&) const;
template void BalancingSamples::save(ar::PortableBinaryOutputArchive&) const;
template BalancingSamples BalancingSamples::load(ar::BinaryInputArchive&);
template BalancingSamples BalancingSamples::load(ar::PortableBinaryInputArchive&);
template BalancingSamples BalancingSamples::load(cereal::BinaryInputArchive&);
template BalancingSamples BalancingSamples::load(cereal::PortableBinaryInputArchive&);

}  // namespace kestrin::automl::pax
