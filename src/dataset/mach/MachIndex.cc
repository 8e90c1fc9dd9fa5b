#include "archive/BinaryArchives.h"

#include "dataset/mach/MachIndex.h"

#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "archive/ArchiveTree.h"
#include "hashing/MurmurHash.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

namespace kestrin::dataset::mach {

namespace {

// Stands where a body without the seed holds its entity count, which always
// fits 32 bits, so the two layouts cannot be confused.
constexpr uint64_t kSeededBodyMarker = std::numeric_limits<uint64_t>::max();

// An entity entry is at least its id and its bucket count; a bucket list at
// least its entity count.
constexpr uint64_t kMinEntityBytes = sizeof(uint32_t) + sizeof(uint64_t);
constexpr uint64_t kMinBucketBytes = sizeof(uint64_t);

// Hash lists up to this long are searched for a repeat; longer ones keep a
// set of their buckets, so that a list of thousands is not drawn in
// quadratic time.
constexpr uint32_t kSearchedHashes = 64;

// A node of the standard hash containers: the next pointer, then the value.
template <class Value>
struct HashNode {
  void* next;
  Value value;
};

using ListNode = HashNode<std::pair<const uint32_t, std::vector<uint32_t>>>;
using SetNode = HashNode<uint32_t>;

// A hash container's slots number up to twice its entries after a rehash,
// and the old slots are held beside the new ones while it rehashes.
constexpr uint64_t kSlotBytesPerEntry = 3 * sizeof(void*);

// num_hashes distinct buckets in the order drawn.
std::vector<uint32_t> drawHashes(std::mt19937& generator, uint32_t num_buckets,
                                 uint32_t num_hashes) {
  std::vector<uint32_t> hashes;
  hashes.reserve(num_hashes);
  std::unordered_set<uint32_t> placed;
  while (hashes.size() < num_hashes) {
    auto bucket = random::uniformInt<uint32_t>(generator, 0, num_buckets - 1);
    const bool repeat = num_hashes <= kSearchedHashes
                            ? std::find(hashes.begin(), hashes.end(), bucket) != hashes.end()
                            : !placed.insert(bucket).second;
    if (!repeat) {
      hashes.push_back(bucket);
    }
  }
  return hashes;
}

// scoreCandidates reads the activation of every candidate's buckets.
void checkDenseRowCoversBuckets(const VornVector& output, uint32_t num_buckets) {
  if (output.isDense() && output.len < num_buckets) {
    throw std::invalid_argument("Cannot score candidates of a dense output with " +
                                std::to_string(output.len) + " activations for an index with " +
                                std::to_string(num_buckets) + " buckets.");
  }
}

uint32_t entitySeed(uint32_t entity, uint32_t seed) {
  const uint8_t bytes[] = {static_cast<uint8_t>(entity), static_cast<uint8_t>(entity >> 8),
                           static_cast<uint8_t>(entity >> 16), static_cast<uint8_t>(entity >> 24)};
  return hashing::MurmurHash(bytes, sizeof(bytes), seed);
}

}  // namespace

void MachIndex::checkShape(uint32_t num_buckets, uint32_t num_hashes) {
  if (num_hashes > num_buckets) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
}

uint64_t MachIndex::checkedInsertionBytes(uint64_t num_buckets, uint64_t nonempty_buckets,
                                          uint64_t num_hashes, uint64_t num_entities,
                                          const std::string& name) {
  if (num_entities == 0 || num_hashes == 0) {
    return 0;
  }
  // Per entity its map entry; per entity and hash its stored bucket and its
  // entry in that bucket's list, which may take three times its size while
  // the list grows.
  const uint64_t entities =
      util::arrayBytes({num_entities}, sizeof(ListNode) + kSlotBytesPerEntry, name);
  const uint64_t entries = util::arrayBytes({num_entities, num_hashes}, 4 * sizeof(uint32_t), name);
  // A bucket that was empty gets a list and a non-empty mark, each an entry
  // of a table.
  const uint64_t empty_buckets = num_buckets - std::min(num_buckets, nonempty_buckets);
  const uint64_t new_buckets = std::min(empty_buckets, num_entities * num_hashes);
  const uint64_t buckets = util::arrayBytes(
      {new_buckets}, sizeof(ListNode) + sizeof(SetNode) + 2 * kSlotBytesPerEntry, name);
  // One list is drawn at a time, beside the set of its buckets once long.
  const uint64_t set_bytes =
      num_hashes > kSearchedHashes ? sizeof(SetNode) + kSlotBytesPerEntry : 0;
  const uint64_t drawn = util::arrayBytes({num_hashes}, sizeof(uint32_t) + set_bytes, name);
  // The bits of the low buckets, in words, twice as many while they grow.
  const uint64_t bit_words = (std::min<uint64_t>(num_buckets, kMaxBitBuckets) + 63) / 64;
  const uint64_t bits = 3 * bit_words * sizeof(uint64_t);
  return util::checkedArrayBytes({entities + entries + buckets + drawn + bits}, 1, name);
}

MachIndex::MachIndex(uint32_t num_buckets, uint32_t num_hashes, uint32_t num_entities,
                     uint32_t seed)
    : _num_buckets(num_buckets), _num_hashes(num_hashes), _seed(seed) {
  if (num_hashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  checkShape(num_buckets, num_hashes);
  checkedInsertionBytes(num_buckets, 0, num_hashes, num_entities, "num_entities");
  std::mt19937 generator(seed);
  for (uint32_t entity = 0; entity < num_entities; entity++) {
    insert(entity, drawHashes(generator, num_buckets, num_hashes));
  }
}

MachIndex::MachIndex(const EntityToHashes& entity_to_hashes, uint32_t num_buckets,
                     uint32_t num_hashes, uint32_t seed)
    : _num_buckets(num_buckets), _num_hashes(num_hashes), _seed(seed) {
  for (const auto& [entity, hashes] : entity_to_hashes) {
    insert(entity, hashes);
  }
}

const std::vector<uint32_t>& MachIndex::getHashes(uint32_t entity) const {
  auto found = _entity_to_hashes.find(entity);
  if (found == _entity_to_hashes.end()) {
    throw std::invalid_argument("Invalid entity in index: " + std::to_string(entity) + ".");
  }
  return found->second;
}

const std::vector<uint32_t>& MachIndex::entitiesByHash(uint32_t hash) const {
  checkHash(hash);
  static const std::vector<uint32_t> kNoEntities;
  auto found = _bucket_to_entities.find(hash);
  return found == _bucket_to_entities.end() ? kNoEntities : found->second;
}

void MachIndex::checkHash(uint32_t hash) const {
  if (hash >= numBuckets()) {
    throw std::invalid_argument("Invalid hash " + std::to_string(hash) + " for index with range " +
                                std::to_string(numBuckets()) + ".");
  }
}

void MachIndex::insert(uint32_t entity, const std::vector<uint32_t>& hashes) {
  if (hashes.size() != _num_hashes) {
    throw std::invalid_argument("Wrong number of hashes for entity " + std::to_string(entity) +
                                " expected " + std::to_string(_num_hashes) +
                                " hashes but received " + std::to_string(hashes.size()) +
                                " hashes.");
  }
  if (_entity_to_hashes.contains(entity)) {
    throw std::invalid_argument(
        "Manually adding a previously seen label: " + std::to_string(entity) +
        ". Please use a new label for any new insertions.");
  }
  for (uint32_t hash : hashes) {
    checkHash(hash);
  }
  for (uint32_t hash : hashes) {
    _bucket_to_entities[hash].push_back(entity);
    markNonempty(hash);
  }
  _entity_to_hashes.emplace(entity, hashes);
}

void MachIndex::insertNewEntities(const std::unordered_set<uint32_t>& ids) {
  std::vector<uint32_t> new_ids;
  for (uint32_t id : ids) {
    if (!_entity_to_hashes.contains(id)) {
      new_ids.push_back(id);
    }
  }
  if (new_ids.empty()) {
    return;
  }
  // Without buckets every draw is a whole 32-bit output, and insert refuses
  // the first one, whatever follows it.
  if (numBuckets() == 0 && _num_hashes > 0) {
    std::mt19937 generator(entitySeed(new_ids.front(), _seed));
    checkHash(random::uniformInt<uint32_t>(generator, 0, numBuckets() - 1));
  }
  // An index read from a map or a file may hold more hashes than buckets,
  // for which no distinct draw exists.
  checkShape(numBuckets(), _num_hashes);
  // A stored count may ask every new id for billions of buckets.
  checkedInsertionBytes(numBuckets(), _nonempty_buckets.size(), _num_hashes, new_ids.size(),
                        "num_hashes");
  for (uint32_t id : new_ids) {
    std::mt19937 generator(entitySeed(id, _seed));
    insert(id, drawHashes(generator, numBuckets(), _num_hashes));
  }
}

void MachIndex::erase(uint32_t entity) {
  const std::vector<uint32_t> hashes = getHashes(entity);
  _entity_to_hashes.erase(entity);
  for (uint32_t hash : hashes) {
    auto& entities = _bucket_to_entities[hash];
    std::erase(entities, entity);
    if (entities.empty()) {
      _bucket_to_entities.erase(hash);
      markEmpty(hash);
    }
  }
}

void MachIndex::clear() {
  _entity_to_hashes.clear();
  _bucket_to_entities.clear();
  _nonempty_buckets.clear();
  _is_nonempty.clear();
}

void MachIndex::markNonempty(uint32_t bucket) {
  _nonempty_buckets.insert(bucket);
  if (bucket >= kMaxBitBuckets) {
    return;
  }
  if (bucket >= _is_nonempty.size()) {
    _is_nonempty.resize(size_t{bucket} + 1);
  }
  _is_nonempty[bucket] = true;
}

// A stored index may name a bucket in an entity's list that its own list
// never held.
void MachIndex::markEmpty(uint32_t bucket) {
  _nonempty_buckets.erase(bucket);
  if (bucket < _is_nonempty.size()) {
    _is_nonempty[bucket] = false;
  }
}

TopKActivationsQueue MachIndex::topBuckets(const VornVector& output, uint32_t k) const {
  TopKActivationsQueue heap;
  if (k == 0) {
    return heap;
  }
  const bool dense = output.isDense();
  for (uint32_t i = 0; i < output.len; i++) {
    const uint32_t bucket = dense ? i : output.active_neurons[i];
    if (bucket >= numBuckets()) {
      throw std::out_of_range("vector");
    }
    if (!isNonempty(bucket)) {
      continue;
    }
    std::pair<float, uint32_t> entry(output.activations[i], bucket);
    if (heap.size() < k) {
      heap.push(entry);
    } else if (entry > heap.top()) {
      heap.pop();
      heap.push(entry);
    }
  }
  return heap;
}

std::unordered_set<uint32_t> MachIndex::candidateEntities(const VornVector& output,
                                                          uint32_t num_buckets_to_eval) const {
  auto heap = topBuckets(output, num_buckets_to_eval);
  std::unordered_set<uint32_t> candidates;
  for (; !heap.empty(); heap.pop()) {
    const auto& entities = _bucket_to_entities.at(heap.top().second);
    candidates.insert(entities.begin(), entities.end());
  }
  return candidates;
}

std::vector<std::pair<uint32_t, double>> MachIndex::scoreCandidates(
    const VornVector& output, const std::unordered_set<uint32_t>& candidates,
    std::optional<uint32_t> top_k) const {
  const bool dense = output.isDense();
  checkDenseRowCoversBuckets(output, numBuckets());
  std::unordered_map<uint32_t, float> sparse_activations;
  if (!dense) {
    for (uint32_t i = 0; i < output.len; i++) {
      sparse_activations[output.active_neurons[i]] = output.activations[i];
    }
  }
  auto activation = [&](uint32_t bucket) -> float {
    if (dense) {
      return output.activations[bucket];
    }
    auto found = sparse_activations.find(bucket);
    return found == sparse_activations.end() ? 0.0f : found->second;
  };

  std::vector<std::pair<uint32_t, double>> scores;
  scores.reserve(candidates.size());
  const double reciprocal = 1.0 / _num_hashes;
  for (uint32_t candidate : candidates) {
    double score = 0.0;
    for (uint32_t bucket : getHashes(candidate)) {
      score += static_cast<double>(activation(bucket));
    }
    scores.emplace_back(candidate, score * reciprocal);
  }
  // Equal scores go to the lower entity, so that the order does not follow
  // the candidate set's, which differs between an index and its loaded copy.
  auto higher = [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  // A decoded row holds thousands of candidates and keeps a handful.
  if (top_k && *top_k < scores.size()) {
    std::partial_sort(scores.begin(), scores.begin() + *top_k, scores.end(), higher);
    scores.resize(*top_k);
  } else {
    std::sort(scores.begin(), scores.end(), higher);
  }
  return scores;
}

std::vector<std::pair<uint32_t, double>> MachIndex::decode(const VornVector& output, uint32_t top_k,
                                                           uint32_t num_buckets_to_eval) const {
  return scoreCandidates(output, candidateEntities(output, num_buckets_to_eval), top_k);
}

float MachIndex::nonemptyBucketFraction() const {
  const uint32_t num_buckets = numBuckets();
  if (num_buckets == 0) {
    return 0.0f;
  }
  const auto nonempty = static_cast<uint64_t>(_nonempty_buckets.size());
  // Rounded up in steps of one bucket's single-precision share until
  // multiplying back no longer undercounts the non-empty buckets.
  const float share = 1.0f / static_cast<float>(num_buckets);
  for (uint64_t extra = 0;; extra++) {
    const float fraction = static_cast<float>(nonempty + extra) * share;
    if (static_cast<uint64_t>(fraction * static_cast<float>(num_buckets)) >= nonempty) {
      return fraction;
    }
  }
}

ar::ArchivePtr MachIndex::toArchive() const {
  std::unordered_map<uint64_t, std::vector<uint64_t>> entity_to_hashes;
  entity_to_hashes.reserve(_entity_to_hashes.size());
  for (const auto& [entity, hashes] : _entity_to_hashes) {
    entity_to_hashes.emplace(entity, std::vector<uint64_t>(hashes.begin(), hashes.end()));
  }
  auto map = ar::Map::make();
  map->set("entity_to_hashes", ar::mapU64VecU64(std::move(entity_to_hashes)));
  map->set("num_buckets", ar::u64(numBuckets()));
  map->set("num_hashes", ar::u64(_num_hashes));
  map->set("seed", ar::u64(_seed));
  return map;
}

std::shared_ptr<MachIndex> MachIndex::fromArchive(const ar::Archive& archive) {
  const auto& stored =
      archive.getAs<std::unordered_map<uint64_t, std::vector<uint64_t>>>("entity_to_hashes");
  EntityToHashes entity_to_hashes;
  entity_to_hashes.reserve(stored.size());
  for (const auto& [entity, hashes] : stored) {
    std::vector<uint32_t> narrowed(hashes.size());
    std::transform(hashes.begin(), hashes.end(), narrowed.begin(),
                   [](uint64_t hash) { return static_cast<uint32_t>(hash); });
    entity_to_hashes.emplace(static_cast<uint32_t>(entity), std::move(narrowed));
  }
  auto num_buckets = util::checkedNarrow(archive.getAs<uint64_t>("num_buckets"), "num_buckets");
  auto num_hashes = util::checkedNarrow(archive.getAs<uint64_t>("num_hashes"), "num_hashes");
  auto seed = static_cast<uint32_t>(archive.getOr<uint64_t>("seed", kDefaultSeed));
  return std::make_shared<MachIndex>(entity_to_hashes, num_buckets, num_hashes, seed);
}

void MachIndex::save(const std::string& filename) const {
  util::writeFile(filename, "MACH index", [this](std::ostream& output) {
    ar::BinaryOutputArchive archive(output);
    archive(*this);
  });
}

std::shared_ptr<MachIndex> MachIndex::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  std::shared_ptr<MachIndex> index(new MachIndex());
  ar::BinaryInputArchive archive(input);
  archive(*index);
  return index;
}

template <class BinaryArchive>
void MachIndex::serialize(BinaryArchive& archive) {
  if constexpr (BinaryArchive::is_saving::value) {
    archive(kSeededBodyMarker, _seed, _entity_to_hashes);
    // The stored form lists every bucket, empty ones included.
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_num_buckets)));
    for (uint32_t bucket = 0; bucket < _num_buckets; bucket++) {
      archive(entitiesByHash(bucket));
    }
    archive(_num_hashes);
  } else {
    uint64_t num_entities;
    archive(num_entities);
    if (num_entities == kSeededBodyMarker) {
      archive(_seed, cereal::make_size_tag(num_entities));
    }
    ar::checkCount(archive, num_entities, kMinEntityBytes);
    loadBody(archive, num_entities);
  }
}

template <class BinaryArchive>
void MachIndex::loadBody(BinaryArchive& archive, uint64_t num_entities) {
  _entity_to_hashes.clear();
  for (uint64_t i = 0; i < num_entities; i++) {
    uint32_t entity;
    std::vector<uint32_t> hashes;
    archive(entity, hashes);
    _entity_to_hashes.emplace(entity, std::move(hashes));
  }
  _num_buckets = util::checkedNarrow(ar::loadCount(archive, kMinBucketBytes), "num_buckets");
  _bucket_to_entities.clear();
  _nonempty_buckets.clear();
  _is_nonempty.clear();
  for (uint32_t bucket = 0; bucket < _num_buckets; bucket++) {
    std::vector<uint32_t> entities;
    archive(entities);
    if (!entities.empty()) {
      _bucket_to_entities.emplace(bucket, std::move(entities));
      markNonempty(bucket);
    }
  }
  archive(_num_hashes);

  // The lists are taken as stored, but a bucket beyond the count would be
  // indexed by erase and by every decoded row.
  for (const auto& [entity, hashes] : _entity_to_hashes) {
    for (uint32_t hash : hashes) {
      if (hash >= numBuckets()) {
        throw std::runtime_error("Corrupt archive: MACH index entity " + std::to_string(entity) +
                                 " has bucket " + std::to_string(hash) + " of " +
                                 std::to_string(numBuckets()) + ".");
      }
    }
  }
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(MachIndex)

}  // namespace kestrin::dataset::mach
