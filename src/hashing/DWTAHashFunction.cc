/*
 * Hashes a vector by winner-takes-all: seeded tables send each input dimension to a position in
 * some bins, and the position of a bin's largest value becomes that bin's code. A hash packs the
 * codes of hashes_per_table consecutive bins, one hash per table. Sparse input walks the
 * permutation tables, while dense input walks an index of the same entries sorted by bin. That
 * index is derived and never stored, so whatever fills the tables, by drawing or by loading, must
 * call indexBins afterwards, and loaded tables must pass checkLoaded before that.
 */
#include "archive/BinaryArchives.h"

#include "hashing/DWTAHashFunction.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "hashing/Densification.h"
#include "hashing/FamilyChecks.h"
#include "hashing/HashScratch.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::hashing {

namespace {

constexpr const char* kFamily = "DWTA";
// An entry must lie above this lowest finite float to win, so a bin reached only by values of this
// size, minus infinity or NaN stays empty.
constexpr float kNoWinner = -3.4028235e38f;

// Exact for the powers of two that validatedRange lets through: 8 has bit width 4, giving 3. The
// value must not be 0, for which the subtraction would wrap.
uint32_t log2Floor(uint32_t value) { return std::bit_width(value) - 1; }

// Validates the construction parameters and returns the range they give.
uint32_t validatedRange(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                        uint32_t range_pow, uint32_t binsize) {
  // Runs while the base class is being initialised, ahead of the members, so it comes before the
  // constructor divides by input_dim or multiplies out the bin count.
  util::validateGreaterThanZero(input_dim, "input_dim");
  util::validateGreaterThanZero(hashes_per_table, "hashes_per_table");
  util::validateGreaterThanZero(num_tables, "num_tables");
  util::validateGreaterThanZero(binsize, "binsize");
  if (!std::has_single_bit(binsize)) {
    throw std::invalid_argument("Invalid parameter: binsize must be a power of 2.");
  }
  if (range_pow >= 32) {
    throw std::invalid_argument("Invalid parameter: range_pow must be less than 32.");
  }
  // Multiplied in 64 bits so that large parameters cannot wrap past the check. Four hashes per
  // table with binsize 8 need 4 * 3 = 12 bits, so range_pow must be 12 or more, and 12 gives a
  // range of 4096.
  uint64_t hash_bits = uint64_t(hashes_per_table) * log2Floor(binsize);
  if (range_pow < hash_bits) {
    throw std::invalid_argument(
        "Invalid parameter: range_pow must be at least hashes_per_table * "
        "log2(binsize) = " +
        std::to_string(hash_bits) + ", or hashes would exceed the range.");
  }
  uint32_t num_hashes =
      util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  // Called for the check alone: drawTables numbers every (bin, position) slot in 32 bits, so the
  // number of slots in a round has to fit.
  util::checkedProduct(num_hashes, binsize, "hashes_per_table * num_tables * binsize");
  return uint32_t(1) << range_pow;
}

// What the bin index holds per slot that reaches a bin: its bin and slot
// while they are sorted, its bin, dimension and position, and the winner
// kernels' lanes, at most two of a dimension and a position each, with their
// groups' bins, lane counts and masks.
constexpr uint64_t kIndexBytesPerEntry =
    8 + 3 * sizeof(uint32_t) + 2 * 2 * sizeof(uint32_t) + 2 * sizeof(uint32_t);

// The slots the tables of these parameters draw: `total` of them, taken from
// whole rounds of every (bin, position) slot, and every one reaching a bin.
struct TableSlots {
  uint64_t total;
  // The total rounded up to whole rounds, and at least one round even when zero permutations make
  // the total 0.
  uint64_t round_slots;
  // The product that the tables' size follows, for their refusal to name.
  // Default permutations only cover the bins once, so then the input
  // drives only when one permutation of it alone outnumbers the bins.
  const char* name;
};

TableSlots tableSlots(uint32_t input_dim, uint32_t num_hashes, uint32_t binsize,
                      uint32_t permutations, bool permutations_given) {
  const uint32_t total = util::checkedProduct(input_dim, permutations, "input_dim * permutations");
  const uint64_t slots_per_round = uint64_t(num_hashes) * binsize;
  // With input_dim 100, 40 hashes, binsize 8 and 4 permutations, total is 400 and a round has 320
  // slots, so 2 rounds of 640 slots are made and 240 of them dropped.
  const uint64_t rounds = (total + slots_per_round - 1) / slots_per_round;
  const uint64_t input_slots = permutations_given ? total : input_dim;
  return {total, std::max<uint64_t>(rounds, 1) * slots_per_round,
          input_slots > slots_per_round ? "input_dim * permutations"
                                        : "hashes_per_table * num_tables * binsize"};
}

// Enough permutations for the tables to hold every (bin, position) slot at least once: 40 hashes
// of binsize 8 over 100 inputs give 320 / 100, rounded up to 4. An input larger than a round gets
// a single permutation. The product is taken as a double, so it cannot wrap.
uint32_t defaultPermutations(uint32_t input_dim, uint32_t num_hashes, uint32_t binsize) {
  return static_cast<uint32_t>(std::ceil(double(num_hashes) * binsize / input_dim));
}

}  // namespace

// value_or computes its default even when permutations are given, so input_dim must already be
// known to be non-zero there. The default also reads _num_hashes, which has to be initialised
// before _permutations.
DWTAHashFunction::DWTAHashFunction(uint32_t input_dim, uint32_t hashes_per_table,
                                   uint32_t num_tables, uint32_t range_pow, uint32_t binsize,
                                   std::optional<uint32_t> permutations, uint32_t seed)
    : HashFunction(num_tables,
                   validatedRange(input_dim, hashes_per_table, num_tables, range_pow, binsize)),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _input_dim(input_dim),
      _binsize(binsize),
      _log_binsize(log2Floor(binsize)),
      _permutations(permutations.value_or(defaultPermutations(input_dim, _num_hashes, binsize))) {
  drawTables(seed, permutations.has_value());
}

// Takes ready tables as they are, with no validation and no bin index. The caller has to run
// checkLoaded and then indexBins before hashing with the object.
DWTAHashFunction::DWTAHashFunction(uint32_t num_tables, uint32_t range, uint32_t hashes_per_table,
                                   uint32_t num_hashes, uint32_t input_dim, uint32_t binsize,
                                   uint32_t log_binsize, uint32_t permutations,
                                   std::vector<uint32_t> bin_map, std::vector<uint32_t> positions,
                                   uint32_t rand_double_hash_seed)
    : HashFunction(num_tables, range),
      _hashes_per_table(hashes_per_table),
      _num_hashes(num_hashes),
      _input_dim(input_dim),
      _binsize(binsize),
      _log_binsize(log_binsize),
      _permutations(permutations),
      _bin_map(std::move(bin_map)),
      _positions(std::move(positions)),
      _rand_double_hash_seed(rand_double_hash_seed) {}

// Works from the parameters alone, so the cost can be known before anything is allocated. It
// repeats the checks for zero because the default permutations divide by input_dim and the rounds
// by the slots of a round. For 400 slots drawn from 640, the sum is 640 * 4 + 400 * 4 + 400 * 44 =
// 21,760 bytes.
uint64_t DWTAHashFunction::tableBytes(uint32_t input_dim, uint32_t hashes_per_table,
                                      uint32_t num_tables, uint32_t binsize,
                                      std::optional<uint32_t> permutations) {
  util::validateGreaterThanZero(input_dim, "input_dim");
  util::validateGreaterThanZero(hashes_per_table, "hashes_per_table");
  util::validateGreaterThanZero(num_tables, "num_tables");
  util::validateGreaterThanZero(binsize, "binsize");
  const uint32_t num_hashes =
      util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  util::checkedProduct(num_hashes, binsize, "hashes_per_table * num_tables * binsize");
  const TableSlots slots =
      tableSlots(input_dim, num_hashes, binsize,
                 permutations.value_or(defaultPermutations(input_dim, num_hashes, binsize)),
                 permutations.has_value());
  // The shuffled slots of whole rounds (which become the bin map), a
  // position per slot, and the bin index.
  return util::arrayBytes({slots.round_slots}, sizeof(uint32_t), slots.name) +
         util::arrayBytes({slots.total}, sizeof(uint32_t), slots.name) +
         util::arrayBytes({slots.total}, kIndexBytesPerEntry, slots.name);
}

// Builds the tables as one array of input_dim * permutations entries, where entry p * input_dim +
// d says which bin and position dimension d takes in permutation p. The size check comes before
// the first allocation. Default permutations are passed on as absent, so that tableBytes picks the
// same product to name.
void DWTAHashFunction::drawTables(uint32_t seed, bool permutations_given) {
  const TableSlots table =
      tableSlots(_input_dim, _num_hashes, _binsize, _permutations, permutations_given);
  const uint32_t total = static_cast<uint32_t>(table.total);
  const uint64_t slots_per_round = uint64_t(_num_hashes) * _binsize;
  const uint64_t rounds = (total + slots_per_round - 1) / slots_per_round;
  util::checkedArrayBytes(
      {tableBytes(_input_dim, _hashes_per_table, numTables(), _binsize,
                  permutations_given ? std::optional(_permutations) : std::nullopt)},
      1, table.name);
  // All draws come from this one generator: the last round's shuffle, the full shuffle, then the
  // double-hash seed. Reordering or adding draws changes the tables that a given seed produces.
  std::mt19937 generator(seed);

  // Every (bin, position) slot once per full round; the last round is
  // shuffled so that the slots it can spare are a random subset.
  std::vector<uint32_t> slots(rounds * slots_per_round);
  for (uint64_t round = 0; round < rounds; round++) {
    std::iota(slots.begin() + round * slots_per_round,
              slots.begin() + (round + 1) * slots_per_round, 0u);
  }
  // With zero permutations there are no rounds, and stepping back by a round from the end would
  // leave the empty vector.
  if (rounds > 0) {
    random::shuffle(slots.end() - slots_per_round, slots.end(), generator);
  }
  // Cuts only into the shuffled last round, so the earlier rounds stay complete. Shrinking keeps
  // the vector's capacity, which is why tableBytes counts whole rounds for the bin map.
  slots.resize(total);
  // Spreads the slots over dimensions and permutations; until here the complete rounds are still
  // in ascending order.
  random::shuffle(slots.begin(), slots.end(), generator);

  _positions.resize(total);
  for (uint32_t x = 0; x < total; x++) {
    // A slot number is bin * binsize + position. With binsize 8, slot 43 splits into position 43 &
    // 7 = 3 and bin 43 >> 3 = 5. The position must be taken first, since the next statement
    // overwrites the slot with its bin.
    _positions[x] = slots[x] & (_binsize - 1);
    slots[x] >>= _log_binsize;
  }
  _bin_map = std::move(slots);
  _rand_double_hash_seed = random::uniformInt<uint32_t>(generator, 1, 0xFFFFFFFE);
  indexBins();
}

// Turns the permutation tables into parallel arrays grouped by bin, so that a dense scan finishes
// one bin before starting the next and needs no running best per bin. Run it again whenever
// _bin_map or _positions change.
void DWTAHashFunction::indexBins() {
  // Reserved exactly: grown by doubling, the pairs would take up to three
  // times their bytes while the last one moved.
  const auto reaching = static_cast<size_t>(std::count_if(
      _bin_map.begin(), _bin_map.end(), [this](uint32_t bin) { return bin < _num_hashes; }));
  std::vector<std::pair<uint32_t, uint32_t>> bins_and_slots;
  bins_and_slots.reserve(reaching);
  for (size_t slot = 0; slot < _bin_map.size(); slot++) {
    if (_bin_map[slot] < _num_hashes) {
      bins_and_slots.emplace_back(_bin_map[slot], static_cast<uint32_t>(slot));
    }
  }
  // Pairs sort by bin and then by slot, which keeps each bin's entries in table order. The dense
  // scan relies on both: equal bins must be adjacent, and the earliest entry wins a tie.
  std::sort(bins_and_slots.begin(), bins_and_slots.end());
  _entry_bins.resize(bins_and_slots.size());
  _bin_dimensions.resize(bins_and_slots.size());
  _bin_positions.resize(bins_and_slots.size());
  for (size_t k = 0; k < bins_and_slots.size(); k++) {
    auto [bin, slot] = bins_and_slots[k];
    _entry_bins[k] = bin;
    // The slot's permutation drops out here: with input_dim 100, slot 250 belongs to permutation 2
    // and reads dimension 50. The remainder is always below input_dim, as the winner kernels
    // require of a full-length input.
    _bin_dimensions[k] = slot % _input_dim;
    _bin_positions[k] = _positions[slot];
  }
  _bin_winners = BinWinners(_entry_bins, _bin_dimensions, _bin_positions);
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::fromArchive(const ar::Archive& archive) {
  auto num_tables = static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  auto hashes_per_table = static_cast<uint32_t>(archive.getAs<uint64_t>("hashes_per_table"));
  auto log_binsize = static_cast<uint32_t>(archive.getAs<uint64_t>("log_binsize"));
  auto input_dim = static_cast<uint32_t>(archive.getAs<uint64_t>("input_dim"));
  auto permutations = static_cast<uint32_t>(archive.getAs<uint64_t>("permutations"));
  const auto& bin_map = archive.getAs<std::vector<uint32_t>>("bin_map");
  const auto& positions = archive.getAs<std::vector<uint32_t>>("positions");
  auto rand_double_hash_seed =
      static_cast<uint32_t>(archive.getAs<uint64_t>("rand_double_hash_seed"));

  // The range and bin size are derived as powers of two, which must fit.
  if (uint64_t(hashes_per_table) * log_binsize >= 32) {
    throw corruptHashFunction(kFamily, "hashes_per_table * log_binsize must be less than 32.");
  }
  // The bin count, bin size and range are not in the archive and are computed here from the stored
  // fields. checkLoaded must precede indexBins, which reads _positions at every index of bin_map.
  std::shared_ptr<DWTAHashFunction> hash(new DWTAHashFunction(
      num_tables, uint32_t(1) << (hashes_per_table * log_binsize), hashes_per_table,
      num_tables * hashes_per_table, input_dim, uint32_t(1) << log_binsize, log_binsize,
      permutations, bin_map, positions, rand_double_hash_seed));
  hash->checkLoaded();
  hash->indexBins();
  return hash;
}

// Guards what hashing later takes for granted. Bins at or past _num_hashes are not refused here,
// because indexBins and winnerCodes pass over them.
void DWTAHashFunction::checkLoaded() const {
  if (_hashes_per_table == 0) {
    throw corruptHashFunction(kFamily, "hashes_per_table must be greater than 0.");
  }
  // Keeps every shift in compactHashes below 32: the largest is _log_binsize * (_hashes_per_table
  // - 1), which falls short of the full width by one code.
  if (uint64_t(_hashes_per_table) * _log_binsize > 32) {
    throw corruptHashFunction(kFamily, std::to_string(_hashes_per_table) + " codes of " +
                                           std::to_string(_log_binsize) +
                                           " bits do not fit in a 32-bit hash.");
  }
  checkLoadedBinCount(kFamily, "num_hashes", _num_hashes, _hashes_per_table, numTables());
  // Both arrays are read at p * input_dim + d without bounds checks, so their sizes must match
  // exactly. An input_dim of 0 demands empty tables, and indexBins then never reaches its
  // remainder by input_dim.
  uint64_t total = uint64_t(_input_dim) * _permutations;
  if (_bin_map.size() != total || _positions.size() != total) {
    throw corruptHashFunction(
        kFamily, "bin_map and positions must hold input_dim * permutations = " +
                     std::to_string(total) + " entries, found " + std::to_string(_bin_map.size()) +
                     " and " + std::to_string(_positions.size()) + ".");
  }
}

// Finds each bin's winner from the sorted index and returns the array held by `scratch`.
// kWholeInput promises that dim equals _input_dim, which drops the bounds test and permits the
// vector kernels, since those read every indexed dimension.
template <bool kWholeInput>
uint32_t* DWTAHashFunction::denseWinnerCodes(const float* values, uint32_t dim,
                                             HashScratch& scratch) const {
  uint32_t* codes = scratch.bins();
  // Needed on both paths: the kernels write only bins that were won, and the scalar loop never
  // visits a bin without entries.
  std::fill_n(codes, _num_hashes, kEmptyBin);
  if (kWholeInput && _bin_winners.available()) {
    _bin_winners.findWinners(values, kNoWinner, codes);
    return codes;
  }
  const size_t entries = _entry_bins.size();
  for (size_t k = 0; k < entries;) {
    const uint32_t bin = _entry_bins[k];
    float best = kNoWinner;
    uint32_t code = kEmptyBin;
    for (; k < entries && _entry_bins[k] == bin; k++) {
      uint32_t d = _bin_dimensions[k];
      // A shorter input's missing dimensions take no part at all; they do not compete as zeros.
      if (!kWholeInput && d >= dim) {
        continue;
      }
      // Without branches: which input wins is as good as random, and a
      // mispredicted jump per bin would cost more than the whole step.
      float value = values[d];
      // The comparison becomes a mask of all ones or all zeros, and the exclusive-or then swaps in
      // the new position or leaves the code alone. With code 5 and position 3, 5 ^ 3 = 6; under a
      // full mask 5 ^ 6 = 3, under an empty one 5 stays.
      uint32_t wins = 0U - static_cast<uint32_t>(value > best);
      code ^= (code ^ _bin_positions[k]) & wins;
      // The operand order matters for NaN: the comparison is false, so the old best is kept.
      best = best < value ? value : best;
    }
    codes[bin] = code;
  }
  return codes;
}

// Walks the tables permutation by permutation, looking up only the listed inputs. Entries of
// different bins arrive interleaved, so each bin needs its own running best in the scratch scores.
// Unlisted inputs never compete, even as zeros: a bin reached only by a listed -2 is won by that
// -2.
template <class Dimension>
uint32_t* DWTAHashFunction::winnerCodes(Dimension dimension, const float* values, uint32_t length,
                                        HashScratch& scratch) const {
  const uint32_t num_hashes = _num_hashes;
  uint32_t* codes = scratch.bins();
  float* best = scratch.scores();
  std::fill_n(codes, num_hashes, kEmptyBin);
  std::fill_n(best, num_hashes, kNoWinner);
  for (uint32_t p = 0; p < _permutations; p++) {
    // Widened to size_t before multiplying, so the offset into the tables cannot wrap at 32 bits.
    const uint32_t* bins = _bin_map.data() + size_t(p) * _input_dim;
    const uint32_t* positions = _positions.data() + size_t(p) * _input_dim;
    for (uint32_t j = 0; j < length; j++) {
      uint32_t d = dimension(j);
      // Bins past num_hashes exist only in foreign tables, which hashing
      // skips. Ties keep the earlier winner, and NaN never wins.
      uint32_t bin = bins[d];
      if (bin < num_hashes && values[j] > best[bin]) {
        best[bin] = values[j];
        codes[bin] = positions[d];
      }
    }
  }
  return codes;
}

void DWTAHashFunction::hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                                  uint32_t* output) const {
  // Comes first because winnerCodes uses each index to address the tables without testing it.
  checkSparseIndices(kFamily, indices, length, _input_dim);
  HashScratch scratch(_num_hashes, /* with_scores= */ true);
  uint32_t* codes =
      winnerCodes([indices](uint32_t j) { return indices[j]; }, values, length, scratch);
  // Listed inputs may leave many bins without a winner, so the empty ones are dealt with before
  // the codes are packed.
  densifyHashes(codes, _num_hashes);
  compactHashes(codes, output);
}

void DWTAHashFunction::hashDense(const float* values, uint32_t dim, uint32_t* output) const {
  // The tables have no entries for dimensions past _input_dim. A shorter input is accepted and
  // takes the instantiation that tests each dimension.
  if (dim > _input_dim) {
    throw std::invalid_argument("DWTA hash function got a dense input of " + std::to_string(dim) +
                                " values, more than its input_dim " + std::to_string(_input_dim) +
                                ".");
  }
  // Dense bins are not densified: a bin nothing won keeps the empty marker
  // and contributes a code of all ones.
  HashScratch scratch(_num_hashes);
  compactHashes(dim == _input_dim ? denseWinnerCodes<true>(values, dim, scratch)
                                  : denseWinnerCodes<false>(values, dim, scratch),
                output);
}

// Packs each table's codes with the first one in the highest bits. Codes 5, 1 and 7 of 3 bits give
// 5 * 64 + 1 * 8 + 7 = 335. The mask confines every code, the empty marker included, to its own
// bits, so the sums never carry and the hash stays below 2^(hashes_per_table * log2(binsize)).
void DWTAHashFunction::compactHashes(const uint32_t* codes, uint32_t* output) const {
  uint32_t mask = _binsize - 1;
  for (uint32_t table = 0; table < numTables(); table++) {
    const uint32_t* table_codes = codes + size_t(table) * _hashes_per_table;
    uint32_t hash = 0;
    for (uint32_t k = 0; k < _hashes_per_table; k++) {
      hash += (table_codes[k] & mask) << (_log_binsize * (_hashes_per_table - 1 - k));
    }
    output[table] = hash;
  }
}

// Draws fresh tables of the same shape. The range power passed is exactly the bits of one hash,
// the least that validatedRange accepts, and the current permutation count is passed as given
// instead of being derived again.
std::unique_ptr<HashFunction> DWTAHashFunction::copyWithNewSeed() const {
  return std::make_unique<DWTAHashFunction>(_input_dim, _hashes_per_table, numTables(),
                                            _hashes_per_table * _log_binsize, _binsize,
                                            _permutations, global_random::nextSeed());
}

// The keys and integer types must match what fromArchive reads. The bin count, bin size, range and
// bin index are left out, as reading derives them.
ar::ArchivePtr DWTAHashFunction::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("dwta"));
  map->set("num_tables", ar::u64(numTables()));
  map->set("hashes_per_table", ar::u64(_hashes_per_table));
  map->set("log_binsize", ar::u64(_log_binsize));
  map->set("input_dim", ar::u64(_input_dim));
  map->set("permutations", ar::u64(_permutations));
  map->set("bin_map", ar::vecU32(_bin_map));
  map->set("positions", ar::vecU32(_positions));
  map->set("rand_double_hash_seed", ar::u64(_rand_double_hash_seed));
  return map;
}

void DWTAHashFunction::save(const std::string& filename) const {
  util::writeFile(filename, "DWTA hash function", [this](std::ostream& output) { save(output); });
}

void DWTAHashFunction::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return load(input);
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::load(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  // Starts from an empty object, which the member load then fills, checks and indexes.
  std::shared_ptr<DWTAHashFunction> hash(new DWTAHashFunction());
  archive(*hash);
  return hash;
}

template <ar::OutputArchive BinaryArchive>
void DWTAHashFunction::save(BinaryArchive& archive) const {
  // The binary form has no field names, so this order must stay identical to the one in load. The
  // bin index is not written.
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes, _input_dim,
          _binsize, _log_binsize, _permutations, _bin_map, _positions, _rand_double_hash_seed);
}

template <ar::InputArchive BinaryArchive>
void DWTAHashFunction::load(BinaryArchive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes, _input_dim,
          _binsize, _log_binsize, _permutations, _bin_map, _positions, _rand_double_hash_seed);
  // The order matters: indexBins relies on the table sizes that checkLoaded has just confirmed.
  checkLoaded();
  indexBins();
}

}  // namespace kestrin::hashing

// This string identifies the type when cereal stores it through a base class pointer, so changing
// it makes such existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashing::DWTAHashFunction,
                               "kestrin::hashing::DWTAHashFunction")
