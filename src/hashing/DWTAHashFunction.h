#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveConcepts.h"
#include "hashing/BinWinners.h"
#include "hashing/HashFunction.h"
#include "hashing/HashScratch.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// Densified winner-take-all hashing. Random permutations of the input
// dimensions are cut into bins of `binsize` positions; in every bin the
// largest input wins and its position in the bin is the bin's code, and
// `hashes_per_table` codes side by side make one table hash. The sparse
// layers choose their active neurons with it.
class DWTAHashFunction final : public HashFunction {
 public:
  // `binsize` must be a power of two and `range_pow` at least
  // hashes_per_table * log2(binsize), so every hash is below the range.
  // Without `permutations`, enough are drawn to give every bin a share of
  // the input.
  DWTAHashFunction(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                   uint32_t range_pow, uint32_t binsize, std::optional<uint32_t> permutations,
                   uint32_t seed);

  // Reads the tree that toArchive writes; the owner has checked its "type".
  // The range becomes 2^(hashes_per_table * log2(binsize)).
  static std::shared_ptr<DWTAHashFunction> fromArchive(const ar::Archive& archive);

  // Refuses an index at or above the input dimension.
  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;

  // Refuses an input longer than the input dimension; a shorter one leaves
  // the bins of the missing dimensions to whatever else they hold.
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeed() const final;

  ar::ArchivePtr toArchive() const final;

  std::string name() const final { return "DWTA"; }

  // Packs hashes_per_table * num_tables codes into numTables() hashes, the
  // first code of a table in the highest bits.
  void compactHashes(const uint32_t* codes, uint32_t* output) const;

  // The binary layout, to a file (opened in binary mode) or a stream.
  void save(const std::string& filename) const;
  void save(std::ostream& output) const;
  static std::shared_ptr<DWTAHashFunction> load(const std::string& filename);
  static std::shared_ptr<DWTAHashFunction> load(std::istream& input);

  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t binsize() const { return _binsize; }
  uint32_t permutations() const { return _permutations; }
  uint32_t inputDim() const { return _input_dim; }

  // The winner step over this function's entries with the kernel of `isa`
  // (at most the host's), to measure the kernels against each other.
  BinWinners binWinners(VectorIsa isa) const {
    return BinWinners(_entry_bins, _bin_dimensions, _bin_positions, isa);
  }
  size_t numBinEntries() const { return _entry_bins.size(); }

  // What drawing and indexing the tables of these parameters holds at once
  // (`permutations` as the constructor takes them), which the constructor
  // refuses before drawing when the machine cannot give it.
  static uint64_t tableBytes(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                             uint32_t binsize, std::optional<uint32_t> permutations);

 private:
  friend class cereal::access;

  DWTAHashFunction(uint32_t num_tables, uint32_t range, uint32_t hashes_per_table,
                   uint32_t num_hashes, uint32_t input_dim, uint32_t binsize, uint32_t log_binsize,
                   uint32_t permutations, std::vector<uint32_t> bin_map,
                   std::vector<uint32_t> positions, uint32_t rand_double_hash_seed);

  // Only the target of loading.
  DWTAHashFunction() = default;

  // Without permutations given, the default ones follow from the bins.
  void drawTables(uint32_t seed, bool permutations_given);

  // The winning position code of every bin over `length` input values, the
  // j-th at input dimension `dimension(j)`, in the scratch bins;
  // bins nothing won hold the empty marker.
  template <class Dimension>
  uint32_t* winnerCodes(Dimension dimension, const float* values, uint32_t length,
                        HashScratch& scratch) const;

  // Dense inputs are hashed bin by bin: every bin's input dimensions in the
  // order the permutations meet them. Derived from the tables whenever they
  // are set; not stored.
  void indexBins();

  template <bool kWholeInput>
  uint32_t* denseWinnerCodes(const float* values, uint32_t dim, HashScratch& scratch) const;

  // Refuses stored fields that would make hashing read past its tables or
  // shift codes out of range.
  void checkLoaded() const;

  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  uint32_t _input_dim = 0;
  uint32_t _binsize = 0;
  uint32_t _log_binsize = 0;
  uint32_t _permutations = 0;
  // Entry p * input_dim + d: the bin of input dimension d under permutation
  // p, and its position in that bin. Positions are read only by winners, so
  // they live apart from the bins that every lookup reads.
  std::vector<uint32_t> _bin_map;
  std::vector<uint32_t> _positions;
  // Drawn and kept with the tables; hashing does not use it.
  uint32_t _rand_double_hash_seed = 0;
  // The entries of the tables grouped by bin, ascending, each bin's in
  // table order: entry k is dimension _bin_dimensions[k] of bin
  // _entry_bins[k]. Bins that no entry reaches have none, so the index costs
  // what the stored tables hold, whatever bin count a file declares.
  std::vector<uint32_t> _entry_bins;
  std::vector<uint32_t> _bin_dimensions;
  std::vector<uint32_t> _bin_positions;
  // The same entries in vector lanes, for dense inputs of the full width.
  BinWinners _bin_winners;
};

}  // namespace kestrin::hashing
