#include "archive/BinaryArchives.h"

#include "engine/sampling/LshIndex.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/NeuronOrder.h"
#include "engine/sampling/NeuronSet.h"
#include "hashing/DWTAHashFunction.h"
#include "utils/ParallelLoop.h"
#include "utils/PhaseTimers.h"

namespace kestrin::vorn {

namespace {

const std::string kLshIndexType = "lsh_index";

// Rows hashed per parallel round of a build, so that the hashes in flight
// stay near this many values however wide the layer.
constexpr uint64_t kHashesPerBuildChunk = uint64_t{1} << 22;
// Rows hashed together before their hashes are spread over the tables: one
// cache line of hashes per table.
constexpr uint64_t kRowsPerHashBlock = 16;

void hashInput(const hashing::HashFunction& hash_fn, const VornVector& input, uint32_t* hashes) {
  if (input.isDense()) {
    hash_fn.hashDense(input.activations, input.len, hashes);
  } else {
    hash_fn.hashSparse(input.active_neurons, input.activations, input.len, hashes);
  }
}

}  // namespace

LshIndex::LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
                   std::shared_ptr<hashtable::SampledHashTable> hash_table)
    : _hash_fn(std::move(hash_fn)), _hash_table(std::move(hash_table)) {
  checkCompatible(_hash_fn.get(), _hash_table.get());
  _rand_neurons = shuffledNeurons(dim);
}

LshIndex::LshIndex(std::shared_ptr<hashing::HashFunction> hash_fn,
                   std::shared_ptr<hashtable::SampledHashTable> hash_table,
                   std::vector<uint32_t> rand_neurons, bool insert_labels_when_not_found)
    : _hash_fn(std::move(hash_fn)),
      _hash_table(std::move(hash_table)),
      _rand_neurons(std::move(rand_neurons)),
      _insert_labels_when_not_found(insert_labels_when_not_found) {
  checkStored(_hash_fn.get(), _hash_table.get(), _rand_neurons);
}

void LshIndex::checkCompatible(const hashing::HashFunction* hash_fn,
                               const hashtable::SampledHashTable* hash_table) {
  if (!hash_fn || !hash_table) {
    throw std::invalid_argument("An LSH index needs both a hash function and a hash table.");
  }
  if (hash_fn->numTables() != hash_table->numTables() || hash_fn->range() > hash_table->range()) {
    throw std::invalid_argument(
        "An LSH index needs one hash per table, each within the table's range, but its hash "
        "function gives " +
        std::to_string(hash_fn->numTables()) + " hashes below " + std::to_string(hash_fn->range()) +
        " for " + std::to_string(hash_table->numTables()) + " tables of range " +
        std::to_string(hash_table->range()) + ".");
  }
}

void LshIndex::checkStored(const hashing::HashFunction* hash_fn,
                           const hashtable::SampledHashTable* hash_table,
                           const std::vector<uint32_t>& rand_neurons) {
  checkCompatible(hash_fn, hash_table);
  checkStoredNeurons(rand_neurons);
  // Every stored neuron must be one of the index's, or a query could hand a
  // layer ids beyond its rows.
  if (!rand_neurons.empty() && hash_table->maxElement() >= rand_neurons.size()) {
    throw std::runtime_error("Corrupt archive: an LSH index of " +
                             std::to_string(rand_neurons.size()) + " neurons has neuron " +
                             std::to_string(hash_table->maxElement()) + " in its hash table.");
  }
}

std::shared_ptr<LshIndex> LshIndex::fromArchive(const ar::Archive& archive) {
  auto hash_table = hashtable::SampledHashTable::fromArchive(*archive.get("hash_table"));
  auto rand_neurons = archive.getAs<std::vector<uint32_t>>("rand_neurons");
  bool insert_labels = archive.getAs<bool>("insert_labels_when_not_found");
  const ar::Archive& hash_fn = *archive.get("hash_fn");
  const auto& hash_type = hash_fn.getAs<std::string>("type");
  if (hash_type != "dwta") {
    throw std::invalid_argument("Unsupported hash function type '" + hash_type + "'.");
  }
  return std::shared_ptr<LshIndex>(new LshIndex(hashing::DWTAHashFunction::fromArchive(hash_fn),
                                                std::move(hash_table), std::move(rand_neurons),
                                                insert_labels));
}

std::optional<uint32_t> LshIndex::addCandidates(const VornVector& input, uint32_t num_outputs,
                                                NeuronSet& neurons) const {
  std::vector<uint32_t> hashes(_hash_fn->numTables());
  hashInput(*_hash_fn, input, hashes.data());

  std::vector<uint32_t> candidates;
  if (_insert_labels_when_not_found) {
    // The set holds exactly the sample's distinct labels here, and at most
    // the rest of the output is taken unless they fill it.
    if (neurons.size() < num_outputs) {
      candidates.reserve(num_outputs - neurons.size());
    }
    _hash_table->queryAndInsertLabelsIfNotFound(hashes.data(), neurons.ids().data(), neurons.size(),
                                                num_outputs, candidates);
  } else {
    _hash_table->queryAll(hashes.data(), candidates);
  }
  // Once the set holds as many ids as the output, a later candidate could
  // never be written and the top-up does not run: leaving it out changes no
  // output and keeps the set within the labels and the output.
  for (size_t i = 0; i < candidates.size() && neurons.size() < num_outputs; i++) {
    neurons.insert(candidates[i]);
  }
  if (hashes.empty()) {
    return std::nullopt;
  }
  return hashes[0];
}

uint64_t LshIndex::queryBytes(uint32_t num_outputs, uint32_t num_labels) const {
  const uint64_t tables = _hash_table->numTables();
  // The candidates of every table's bucket, in a list that may grow to
  // twice what it holds; a thread's list of full slots for the labels it
  // stores, kept for its next query.
  const uint64_t candidates =
      std::max<uint64_t>(num_outputs, tables * _hash_table->reservoirSize());
  return NeuronSet::allocationBytes(std::max(num_labels, num_outputs)) + tables * sizeof(uint32_t) +
         2 * candidates * sizeof(uint32_t) +
         (_insert_labels_when_not_found ? uint64_t{num_labels} * sizeof(uint64_t) : 0);
}

void LshIndex::query(const VornVector& input, VornVector& output, const VornVector* labels) const {
  uint32_t n = output.len;
  uint32_t num_labels = labels != nullptr && !labels->isDense() ? labels->len : 0;
  // The set never holds more than the labels or the output.
  NeuronSet neurons(std::max(num_labels, n));
  for (uint32_t i = 0; i < num_labels; i++) {
    neurons.insert(labels->active_neurons[i]);
  }
  size_t distinct_labels = neurons.size();

  std::optional<uint32_t> first_hash = addCandidates(input, n, neurons);

  // Equal inputs get equal top-up runs: the start depends on the first hash
  // alone, so without tables there is no start (and no need of one when the
  // candidates fill the output).
  size_t m = _rand_neurons.size();
  if (neurons.size() < n && !first_hash) {
    throw std::out_of_range("vector");
  }
  if (neurons.size() < n && m > 0) {
    size_t position = mixStart(*first_hash) % m;
    for (size_t step = 0; step < m && neurons.size() < n; step++) {
      neurons.insert(_rand_neurons[position]);
      position = position + 1 == m ? 0 : position + 1;
    }
  }

  // Labels first, in their order and with their repeats; then the other
  // members in the order they were found.
  uint32_t written = std::min(num_labels, n);
  std::copy_n(labels ? labels->active_neurons : nullptr, written, output.active_neurons);
  std::span<const uint32_t> members = neurons.ids();
  for (size_t i = distinct_labels; i < members.size() && written < n; i++) {
    output.active_neurons[written++] = members[i];
  }
}

void LshIndex::buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) {
  if (use_new_seed) {
    _hash_fn = _hash_fn->copyWithNewSeed();
  }
  _hash_table->clear();
  if (dim == 0) {
    return;
  }
  size_t input_dim = weights.size() / dim;
  uint32_t num_tables = _hash_table->numTables();
  uint64_t chunk_rows =
      std::max<uint64_t>(kRowsPerHashBlock, kHashesPerBuildChunk / std::max(num_tables, 1U) /
                                                kRowsPerHashBlock * kRowsPerHashBlock);
  // Table by table: each table's thread then reads its hashes in one run,
  // where row by row it would read a cache line per row for one hash.
  std::vector<uint32_t> by_table(std::min<uint64_t>(chunk_rows, dim) * num_tables);
  for (uint64_t start = 0; start < dim; start += chunk_rows) {
    uint64_t rows = std::min<uint64_t>(chunk_rows, dim - start);
    phase_timers::Scope timer("index rebuild: hashing");
    parallel::forEach((rows + kRowsPerHashBlock - 1) / kRowsPerHashBlock, [&](size_t block) {
      const uint64_t first = block * kRowsPerHashBlock;
      const uint64_t count = std::min(kRowsPerHashBlock, rows - first);
      auto hashes = std::make_unique_for_overwrite<uint32_t[]>(kRowsPerHashBlock * num_tables);
      for (uint64_t row = 0; row < count; row++) {
        _hash_fn->hashDense(weights.data() + (start + first + row) * input_dim,
                            static_cast<uint32_t>(input_dim), hashes.get() + row * num_tables);
      }
      for (uint32_t table = 0; table < num_tables; table++) {
        for (uint64_t row = 0; row < count; row++) {
          by_table[table * rows + first + row] = hashes[row * num_tables + table];
        }
      }
    });
    timer.next("index rebuild: insertion");
    _hash_table->insertConsecutiveByTable(rows, static_cast<uint32_t>(start), by_table.data());
  }
}

void LshIndex::autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                                      bool experimental_autotune) {
  auto config = DWTASamplingConfig::autotune(dim, sparsity, experimental_autotune);
  if (!config) {
    return;
  }
  auto hash_fn = config->makeHashFunction(input_dim);
  auto hash_table = config->makeHashTable();
  _hash_fn = std::move(hash_fn);
  _hash_table = std::move(hash_table);
}

void LshIndex::summarize(std::ostream& summary) const {
  summary << "hash_function=" << _hash_fn->name() << ", ";
  if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(_hash_fn.get());
      dwta != nullptr && _hash_fn->name() == "DWTA") {
    summary << "permutations= " << dwta->permutations() << ", "
            << "binsize= " << dwta->binsize() << ", "
            << "hashes_per_table= " << dwta->hashesPerTable() << ", ";
  }
  summary << "num_tables=" << _hash_table->numTables() << ", range=" << _hash_table->range()
          << ", reservoir_size=" << _hash_table->reservoirSize();
}

ar::ArchivePtr LshIndex::toArchive() const {
  ar::ArchivePtr hash_fn = _hash_fn->toArchive();
  const auto& hash_type = hash_fn->getAs<std::string>("type");
  if (hash_type != "dwta") {
    throw std::invalid_argument("Unsupported hash function type '" + hash_type + "'.");
  }
  auto map = ar::Map::make();
  map->set("type", ar::str(kLshIndexType));
  map->set("hash_fn", std::move(hash_fn));
  map->set("hash_table", _hash_table->toArchive());
  map->set("rand_neurons", ar::vecU32(_rand_neurons));
  map->set("insert_labels_when_not_found", ar::boolean(_insert_labels_when_not_found));
  return map;
}

template <ar::OutputArchive Archive>
void LshIndex::save(Archive& archive) const {
  archive(_hash_fn, _hash_table, _rand_neurons, _insert_labels_when_not_found);
}

template <ar::InputArchive Archive>
void LshIndex::load(Archive& archive) {
  std::shared_ptr<hashing::HashFunction> hash_fn;
  std::shared_ptr<hashtable::SampledHashTable> hash_table;
  std::vector<uint32_t> rand_neurons;
  bool insert_labels = false;
  archive(hash_fn, hash_table, rand_neurons, insert_labels);
  checkStored(hash_fn.get(), hash_table.get(), rand_neurons);
  _hash_fn = std::move(hash_fn);
  _hash_table = std::move(hash_table);
  _rand_neurons = std::move(rand_neurons);
  _insert_labels_when_not_found = insert_labels;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(LshIndex)

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::LshIndex, "kestrin::vorn::nn::LshIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::NeuronIndex, kestrin::vorn::LshIndex)
