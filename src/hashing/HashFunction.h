#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// A locality-sensitive hash family: maps one sparse or dense input vector to
// one hash per table, each below `range()`. Every operation is const and
// keeps its working state per call, so one object serves many threads.
//
// Binary archives: a family writes this base part (tables, then range) before
// its own fields. Families hide the save and load below with their own, call
// these through cereal::base_class, and register themselves under their
// qualified name in their own source file, after including
// "archive/BinaryArchives.h".
class HashFunction {
 public:
  uint32_t numTables() const { return _num_tables; }
  uint32_t range() const { return _range; }

  // Writes numTables() hashes to `output`. Families that ignore the values
  // still take them.
  virtual void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                          uint32_t* output) const = 0;

  virtual void hashDense(const float* values, uint32_t dim, uint32_t* output) const = 0;

  // The same family and parameters with every random table drawn anew from
  // a fresh process-wide seed.
  virtual std::unique_ptr<HashFunction> copyWithNewSeed() const = 0;

  // Families without an archive-tree form keep this, which throws.
  virtual ar::ArchivePtr toArchive() const;

  virtual std::string name() const = 0;

  virtual ~HashFunction() = default;

 protected:
  // Families refuse a range of 0 before they get here: every hash is reduced
  // below it.
  HashFunction(uint32_t num_tables, uint32_t range) : _num_tables(num_tables), _range(range) {}

  // Only the target of loading, which fills both fields.
  HashFunction() = default;

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const {
    archive(_num_tables, _range);
  }

  template <class BinaryArchive>
  void load(BinaryArchive& archive) {
    archive(_num_tables, _range);
  }

  uint32_t _num_tables = 0;
  uint32_t _range = 0;
};

}  // namespace kestrin::hashing
