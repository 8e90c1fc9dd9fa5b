/*
 * Turns a layer's size and sparsity into hash table parameters, and those parameters into an
 * LshIndex made of a DWTA hash function and a sampled hash table. The default rule is shared by
 * defaultAutotune and the two autotuned byte counts, so a change to it moves the built table and
 * its counts together. The experimental rule has formulas of its own. Both rules pass their
 * estimate through tableCount, which refuses what cannot become a 32-bit count.
 */
#include "archive/BinaryArchives.h"

#include "engine/sampling/DWTASamplingConfig.h"

#include <cereal/types/optional.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/sampling/LshIndex.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {

namespace {

struct DefaultRule {
  uint32_t num_tables;
  uint32_t hashes_per_table;
  uint32_t range_pow;
  uint32_t reservoir_size;
};

// The count of tables a rule estimates from `sparsity`. Only an estimate
// meets a sparsity outside (0, 1]: one far above 1 may ask for more tables
// than 32 bits count, and a negative or NaN one for no count at all. Neither
// has a conversion.
uint32_t tableCount(float tables, float sparsity) {
  // 2^32 is exact as a float and the next float below it is 4294967040, so whatever passes this
  // test fits in 32 bits. Infinity is refused here as well.
  if (tables >= 4294967296.0F) {
    throw std::invalid_argument("Invalid parameter: sparsity " + std::to_string(sparsity) +
                                " asks for 2^32 or more hash tables.");
  }
  // Written as a negation because every ordered comparison with NaN is false, so NaN is refused
  // along with negative values.
  if (!(tables >= 0.0F)) {
    throw std::invalid_argument("Invalid parameter: sparsity " + std::to_string(sparsity) +
                                " must be a number above 0.");
  }
  return static_cast<uint32_t>(tables);
}

// Keys of about log2(128 / sparsity) bits in 3-bit codes, and enough tables
// that a bucket of each gives about `sparsity` of the neurons.
DefaultRule defaultRule(uint32_t dim, float sparsity) {
  // For dim 10000 and sparsity 0.05, log2(2560) is about 11.32 and a third of it 3.77, so there
  // are 4 codes and range_pow is 12. Then 4096 * 0.05 = 204.8 rounds to 205 tables, and 10000 >>
  // 12 = 2 gives reservoirs of 8.
  float codes = std::round(std::log2(128.0F / sparsity) * 0.33333334F);
  // Holding the codes between 2 and 8 keeps range_pow between 6 and 24, so the 32-bit shifts below
  // are defined. NaN fails both comparisons and gives 2 without being converted.
  uint32_t hashes_per_table = codes >= 8.0F ? 8 : (codes >= 2.0F ? uint32_t(codes) : 2);
  uint32_t range_pow = 3 * hashes_per_table;
  const uint32_t num_tables =
      tableCount(std::round(static_cast<float>(uint32_t{1} << range_pow) * sparsity), sparsity);
  // A dim smaller than the bucket count shifts to 0; the maximum then still leaves 4 slots per
  // bucket.
  uint32_t reservoir_size = 4 * std::max<uint32_t>(1, dim >> range_pow);
  return {num_tables, hashes_per_table, range_pow, reservoir_size};
}

}  // namespace

DWTASamplingConfig::DWTASamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                                       uint32_t range_pow, uint32_t binsize,
                                       uint32_t reservoir_size,
                                       std::optional<uint32_t> permutations)
    : _num_tables(num_tables),
      _hashes_per_table(hashes_per_table),
      _range_pow(range_pow),
      _binsize(binsize),
      _reservoir_size(reservoir_size),
      _permutations(permutations) {}

std::shared_ptr<NeuronIndex> DWTASamplingConfig::makeNeuronIndex(uint32_t dim,
                                                                 uint32_t input_dim) const {
  // Made in separate statements because the order in which call arguments are evaluated is
  // unspecified, and the hash function must draw its seed first.
  auto hash_fn = makeHashFunction(input_dim);
  auto hash_table = makeHashTable();
  return std::make_shared<LshIndex>(dim, std::move(hash_fn), std::move(hash_table));
}

uint64_t DWTASamplingConfig::indexBytes(uint32_t dim, uint32_t input_dim,
                                        const std::string& name) const {
  // In the order makeNeuronIndex makes them, so that the function's
  // refusals come first.
  const uint64_t function_bytes = hashing::DWTAHashFunction::tableBytes(
      input_dim, _hashes_per_table, _num_tables, _binsize, _permutations);
  // A 64-bit shift by 64 or more is undefined, so the exponent is capped at 63 for any range_pow.
  return function_bytes + lshIndexBytes(dim, _num_tables, _reservoir_size,
                                        uint64_t{1} << std::min<uint32_t>(_range_pow, 63), name);
}

std::shared_ptr<hashing::DWTAHashFunction> DWTASamplingConfig::makeHashFunction(
    uint32_t input_dim) const {
  return std::make_shared<hashing::DWTAHashFunction>(input_dim, _hashes_per_table, _num_tables,
                                                     _range_pow, _binsize, _permutations,
                                                     global_random::nextSeed());
}

std::shared_ptr<hashtable::SampledHashTable> DWTASamplingConfig::makeHashTable() const {
  return makeSampledHashTable(_num_tables, _reservoir_size, uint64_t{1} << _range_pow);
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::autotune(uint32_t dim, float sparsity,
                                                                 bool experimental) {
  // Null means that nothing is to be sampled, and callers must expect it:
  // LshIndex::autotuneForNewSparsity then keeps the function and table it has.
  if (sparsity == 1.0F) {
    return nullptr;
  }
  return experimental ? experimentalAutotune(dim, sparsity) : defaultAutotune(dim, sparsity);
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::defaultAutotune(uint32_t dim,
                                                                        float sparsity) {
  DefaultRule rule = defaultRule(dim, sparsity);
  // Bins of 8 give the 3-bit codes that the rule counts on when it sets range_pow to 3 *
  // hashes_per_table.
  return std::make_shared<DWTASamplingConfig>(rule.num_tables, rule.hashes_per_table,
                                              rule.range_pow, /* binsize= */ 8, rule.reservoir_size,
                                              std::nullopt);
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::experimentalAutotune(uint32_t dim,
                                                                             float sparsity) {
  double d = dim;
  // For dim 10000 this is 2 * 9.21 * 10000 / 15000 = 12.28, so 12. The lower bound of 1 keeps the
  // division below defined for small layers: at dim 1 the logarithm is 0, and at dim 0 the product
  // is NaN, for which std::max returns its first argument.
  auto group = static_cast<uint32_t>(std::max(1.0, 2.0 * std::log(d) * d / (5000.0 + d)));
  uint32_t neurons_per_group = dim / group;
  // Continuing with 10000 / 12 = 833 neurons per group, log2 is about 9.7 and range_pow is 9. The
  // lower bound covers groups of 0 or 1 neurons, whose logarithm is minus infinity or 0.
  auto range_pow = static_cast<uint32_t>(
      std::max(1.0, std::floor(std::log2(static_cast<double>(neurons_per_group)))));
  // A bin is as wide as the table's range, 512 here, because a single code makes up the whole key.
  auto binsize = static_cast<uint32_t>(std::floor(std::pow(2.0, range_pow)));
  float active = std::trunc(static_cast<float>(dim) * sparsity);
  // The quotient is cut off rather than rounded: at sparsity 0.05, 500 active neurons over 12 give
  // 41.67 and so 41 tables.
  const uint32_t num_tables = tableCount(active / static_cast<float>(group), sparsity);
  return std::make_shared<DWTASamplingConfig>(num_tables, /* hashes_per_table= */ 1, range_pow,
                                              binsize, 4 * group,
                                              /* permutations= */ 2);
}

uint64_t autotunedHashTableBytes(uint32_t dim, float sparsity) {
  DefaultRule rule = defaultRule(dim, sparsity);
  return hashtable::SampledHashTable::storageBytes(rule.num_tables, uint64_t{1} << rule.range_pow,
                                                   rule.reservoir_size);
}

uint64_t autotunedHashTableEstimate(uint32_t dim, float sparsity) {
  DefaultRule rule = defaultRule(dim, sparsity);
  // The leading 64-bit factors keep the product from being formed in 32 bits. For dim 10000 and
  // sparsity 0.05 it is 205 * 4096 * 8 * 4 = 26869760 bytes.
  return uint64_t{rule.num_tables} * (uint64_t{1} << rule.range_pow) * rule.reservoir_size *
         sizeof(uint32_t);
}

template <class Archive>
void DWTASamplingConfig::serialize(Archive& archive) {
  // Serves both saving and loading, so the order of the fields is the stored layout and changing
  // it makes existing files unreadable.
  archive(_num_tables, _hashes_per_table, _range_pow, _binsize, _reservoir_size, _permutations);
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(DWTASamplingConfig)

}  // namespace kestrin::vorn

// cereal binds a registered type to the archives whose headers come before this point, and writes
// the name into saved files, so the name must stay as it is.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::DWTASamplingConfig,
                               "kestrin::vorn::DWTASamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::SamplingConfig,
                                     kestrin::vorn::DWTASamplingConfig)
