/*
 * Keeps a bounded store of samples for each id and draws rows from it, spread evenly over the ids.
 * Samples are copied in from column maps, and once an id's list is full a new one overwrites a
 * random old one; random picks later go out as a column map under the same column names. The ids
 * are held twice, as keys of the sample map and as a separate set for choosing among them, so code
 * that adds or removes an id must update both. The archive constructor and the binary loader both
 * rebuild the two through restoreSamples.
 */
#include "archive/BinaryArchives.h"

#include "data/state/MachMemory.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

namespace kestrin::data {

namespace {

// Ids of balancing samples are document ids, which no class count bounds.
constexpr size_t kIdDim = std::numeric_limits<uint32_t>::max();

// A stored id is its value and its sample count; a sample its three counts.
constexpr uint64_t kMinIdBytes = sizeof(uint32_t) + sizeof(uint64_t);
constexpr uint64_t kMinSampleBytes = 3 * sizeof(uint64_t);

// Copies the row out of the column, because a stored sample has to outlive the column that the
// view points into.
template <class T>
std::vector<T> rowOf(const ArrayColumnBase<T>& column, size_t row) {
  auto view = column.row(row);
  return std::vector<T>(view.begin(), view.end());
}

}  // namespace

MachMemory::MachMemory(std::string input_indices_column, std::string input_values_column,
                       std::string id_column, std::string mach_buckets_column, uint64_t max_ids,
                       uint64_t max_samples_per_id)
    : _input_indices_column(std::move(input_indices_column)),
      _input_values_column(std::move(input_values_column)),
      _id_column(std::move(id_column)),
      _mach_buckets_column(std::move(mach_buckets_column)),
      _max_ids(max_ids),
      _max_samples_per_id(max_samples_per_id) {
  // With zero, a new id's list would count as full while still empty, and the bound
  // max_samples_per_id - 1 in addSample would wrap around.
  util::validateGreaterThanZero(_max_samples_per_id, "max_samples_per_id");
}

// Delegates to the constructor above, so the limits read from an archive pass the same check.
MachMemory::MachMemory(const ar::Archive& archive)
    : MachMemory(archive.getAs<std::string>("input_indices_column"),
                 archive.getAs<std::string>("input_values_column"),
                 archive.getAs<std::string>("id_column"),
                 archive.getAs<std::string>("mach_buckets_column"),
                 archive.getAs<uint64_t>("max_ids"),
                 archive.getAs<uint64_t>("max_samples_per_id")) {
  // toArchive writes these two keys only when they are set, so a memory that has taken no samples
  // comes back without dimensions.
  _input_indices_dim = archive.getOpt<uint64_t>("input_indices_dim");
  _num_mach_buckets = archive.getOpt<uint64_t>("num_mach_buckets");
  for (const auto& entry : archive.get("balancing_samples")->list()) {
    const auto& indices = entry->getAs<std::vector<std::vector<uint32_t>>>("input_indices");
    const auto& values = entry->getAs<std::vector<std::vector<float>>>("input_values");
    const auto& buckets = entry->getAs<std::vector<std::vector<uint32_t>>>("mach_buckets");
    // The three lists run in parallel and the index lists set the count. The loop below reads the
    // other two at the same k, so 3 index lists with only 2 value lists are refused.
    if (values.size() < indices.size() || buckets.size() < indices.size()) {
      throw std::out_of_range("vector");
    }
    std::vector<Sample> samples;
    samples.reserve(indices.size());
    for (size_t k = 0; k < indices.size(); k++) {
      samples.push_back({indices[k], values[k], buckets[k]});
    }
    restoreSamples(static_cast<uint32_t>(entry->getAs<uint64_t>("id")), std::move(samples));
  }
}

void MachMemory::restoreSamples(uint32_t id, std::vector<Sample> samples) {
  // An id without samples would leave balancing nothing to draw for it.
  if (samples.empty()) {
    // When an id occurs twice the later entry wins, and an empty one takes away the list restored
    // before it.
    removeSamples(id);
    return;
  }
  _samples[id] = std::move(samples);
  _ids.insert(id);
}

// Erasing from both keeps the set equal to the map's keys. An id that is not stored is no error.
void MachMemory::removeSamples(uint32_t id) {
  _samples.erase(id);
  _ids.erase(id);
}

void MachMemory::addSamples(const ColumnMap& columns) {
  auto ids = columns.getArrayColumn<uint32_t>(_id_column);
  auto indices = columns.getArrayColumn<uint32_t>(_input_indices_column);
  auto values = columns.getArrayColumn<float>(_input_values_column);
  auto buckets = columns.getArrayColumn<uint32_t>(_mach_buckets_column);

  // Both dimensions are compared before either is stored, so a refused call changes nothing. An
  // unset dimension accepts any batch, and a set one can only be stored again with the same value.
  if (_input_indices_dim && indices->dim() != _input_indices_dim) {
    throw std::invalid_argument("Input indices dimension is inconsistent with RLHF samples.");
  }
  if (_num_mach_buckets && buckets->dim() != _num_mach_buckets) {
    throw std::invalid_argument("Number of mach buckets is inconsistent with RLHF samples.");
  }
  _input_indices_dim = indices->dim();
  _num_mach_buckets = buckets->dim();

  for (size_t row = 0; row < columns.numRows(); row++) {
    auto id_row = ids->row(row);
    // A row without an id is skipped. Of several ids only the first counts: a row with ids 7 and 9
    // is filed under 7.
    if (id_row.size() == 0) {
      continue;
    }
    addSample(id_row[0], {rowOf(*indices, row), rowOf(*values, row), rowOf(*buckets, row)});
  }
}

void MachMemory::addSample(uint32_t id, Sample sample) {
  // The limit counts ids, not samples, and is tested before operator[] below can create a list. At
  // the limit no sample is taken, whichever id it belongs to.
  if (_samples.size() >= _max_ids) {
    return;
  }
  auto& samples = _samples[id];
  if (samples.size() < _max_samples_per_id) {
    samples.push_back(std::move(sample));
    _ids.insert(id);
    return;
  }
  // The new sample always goes in and the list stays at its limit: with a limit of 4, one of slots
  // 0 to 3 is overwritten. The id is already in _ids, since it was added with the list's first
  // sample.
  auto replaced =
      random::uniformInt<uint32_t>(_rng, 0, static_cast<uint32_t>(_max_samples_per_id - 1));
  samples[replaced] = std::move(sample);
}

// The caller passes a remainder of dividing by the number of stored ids, so count is below that
// number and may be zero.
std::unordered_set<uint32_t> MachMemory::chooseExtraIds(size_t count) {
  std::unordered_set<uint32_t> chosen;
  random::sample(_ids, uint64_t{count}, std::inserter(chosen, chosen.end()), _rng);
  return chosen;
}

uint64_t MachMemory::largestSampleBytes() const {
  uint64_t largest = 0;
  for (const auto& [id, samples] : _samples) {
    for (const Sample& sample : samples) {
      // Counts the elements only; checkedDrawBytes adds the vector objects. With 4-byte elements,
      // a sample of 10 indices, 10 values and 4 buckets gives (10 + 4) * 4 + 10 * 4 = 96 bytes.
      const uint64_t bytes =
          (sample.input_indices.size() + sample.mach_buckets.size()) * sizeof(uint32_t) +
          sample.input_values.size() * sizeof(float);
      largest = std::max(largest, bytes);
    }
  }
  return largest;
}

uint64_t MachMemory::checkedDrawBytes(uint64_t n) const {
  // Every draw is a row of its own, its lists copied, kept until the call
  // returns; each is counted as large as the largest stored sample.
  return util::checkedArrayBytes(
      {n}, 3 * sizeof(std::vector<uint32_t>) + sizeof(uint32_t) + largestSampleBytes(),
      "n_balancing_samples");
}

std::optional<ColumnMap> MachMemory::balancingSamples(size_t n) {
  // Comes before the check for an empty memory, so asking for no rows is never an error.
  if (n == 0) {
    return std::nullopt;
  }
  // Also keeps the division and the remainder below from dividing by zero.
  if (_samples.empty()) {
    throw std::runtime_error(
        "Cannot call associate before training, coldstarting, or introducing documents.");
  }
  // Called for its check alone, ahead of the reserves that n sizes; the byte count is not used.
  checkedDrawBytes(n);
  // For n = 10 and 4 ids, each id gets 2 draws and the remainder of 2 goes to two randomly chosen
  // ids, giving 3 + 3 + 2 + 2 = 10 rows. For n = 3 and 4 ids, per_id is 0 and one id gets no row.
  const size_t per_id = n / _samples.size();
  const auto extra = chooseExtraIds(n % _samples.size());

  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<uint32_t> ids;
  std::vector<std::vector<uint32_t>> buckets;
  indices.reserve(n);
  values.reserve(n);
  ids.reserve(n);
  buckets.reserve(n);
  for (const auto& [id, samples] : _samples) {
    const size_t draws = per_id + (extra.contains(id) ? 1 : 0);
    for (size_t draw = 0; draw < draws; draw++) {
      // Picks are independent, so a sample can appear more than once, and an id with one sample
      // can still fill several draws. The upper bound cannot wrap, because addSample and
      // restoreSamples leave no id with an empty list.
      const auto& sample =
          samples[random::uniformInt<uint32_t>(_rng, 0, static_cast<uint32_t>(samples.size() - 1))];
      indices.push_back(sample.input_indices);
      values.push_back(sample.input_values);
      ids.push_back(id);
      buckets.push_back(sample.mach_buckets);
    }
  }

  // The four lists were filled in step, so entry k of each belongs to the same draw. Indices and
  // buckets carry the dimensions recorded from the stored samples.
  return ColumnMap({
      {_input_indices_column, ArrayColumn<uint32_t>::make(std::move(indices), _input_indices_dim)},
      {_input_values_column, ArrayColumn<float>::make(std::move(values))},
      {_id_column, ValueColumn<uint32_t>::make(std::move(ids), kIdDim)},
      {_mach_buckets_column, ArrayColumn<uint32_t>::make(std::move(buckets), _num_mach_buckets)},
  });
}

ar::ArchivePtr MachMemory::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_indices_column", ar::str(_input_indices_column));
  map->set("input_values_column", ar::str(_input_values_column));
  map->set("id_column", ar::str(_id_column));
  map->set("mach_buckets_column", ar::str(_mach_buckets_column));
  if (_input_indices_dim) {
    map->set("input_indices_dim", ar::u64(*_input_indices_dim));
  }
  if (_num_mach_buckets) {
    map->set("num_mach_buckets", ar::u64(*_num_mach_buckets));
  }
  map->set("max_ids", ar::u64(_max_ids));
  map->set("max_samples_per_id", ar::u64(_max_samples_per_id));

  auto entries = ar::List::make();
  for (const auto& [id, samples] : _samples) {
    // Turns the samples into three parallel lists, the layout the archive constructor reads back:
    // entry k of each list belongs to sample k.
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> buckets;
    for (const auto& sample : samples) {
      indices.push_back(sample.input_indices);
      values.push_back(sample.input_values);
      buckets.push_back(sample.mach_buckets);
    }
    auto entry = ar::Map::make();
    entry->set("id", ar::u64(id));
    entry->set("input_indices", ar::vecVecU32(std::move(indices)));
    entry->set("input_values", ar::vecVecF32(std::move(values)));
    entry->set("mach_buckets", ar::vecVecU32(std::move(buckets)));
    entries->append(entry);
  }
  map->set("balancing_samples", entries);
  return map;
}

template <class BinaryArchive>
void MachMemory::serialize(BinaryArchive& archive) {
  archive(_input_indices_column, _input_values_column, _id_column, _mach_buckets_column,
          _input_indices_dim, _num_mach_buckets, _max_ids, _max_samples_per_id);
  // Saving writes the map whole, while loading reads the same layout piece by piece: a count, then
  // for each id its value, a sample count and the samples. That way each list passes through
  // restoreSamples, which also fills _ids, a set that is not saved. Changing the type of _samples
  // would change what the loader must read.
  if constexpr (BinaryArchive::is_saving::value) {
    archive(_samples);
  } else {
    // The limits have just been overwritten from the archive, so the constructor's check is made
    // again.
    util::validateGreaterThanZero(_max_samples_per_id, "max_samples_per_id");
    // The object being loaded into may already hold samples, and these must not mix with the
    // stored ones.
    _samples.clear();
    _ids.clear();
    const uint64_t num_ids = ar::loadCount(archive, kMinIdBytes);
    for (uint64_t i = 0; i < num_ids; i++) {
      uint32_t id;
      archive(id);
      std::vector<Sample> samples(ar::loadCount(archive, kMinSampleBytes));
      for (auto& sample : samples) {
        archive(sample);
      }
      restoreSamples(id, std::move(samples));
    }
    // The generator's state is not saved, so draws after a load start from the fixed seed,
    // whatever was drawn before saving.
    _rng.seed(kSeed);
  }
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(MachMemory)

}  // namespace kestrin::data
