// Hash functions. The first byte picks the form: 0 any family through the
// polymorphic binary form, 1 DWTA or MinHash from their trees, 2 a DWTA
// file. What loads hashes a small dense and sparse input, and a DWTA of a
// short input also a whole one, the path of its vector winner kernels;
// signed projections hash a whole dense input in place of the small one.

#include <cmath>
#include <vector>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/FastSRP.h"
#include "hashing/MinHash.h"

namespace kestrin::fuzz {
namespace {

// A file may legitimately declare far more tables or bins than a short
// input fills; hashing sizes its outputs by them, so the harness stops short
// of hashing those. A family of no bins per table may still declare many
// tables, so both are bounded.
constexpr uint64_t kMaxHashedBins = 1 << 16;
// Past the 128 values the widest kernel holds in registers, so that both of
// its ways of reading the input run.
constexpr uint32_t kMaxWholeInput = 512;

// Every value of the input, with ties, negatives and a NaN among them.
void hashWholeInput(const hashing::HashFunction& function, uint32_t input_dim, uint32_t* output) {
  std::vector<float> values(input_dim);
  for (size_t i = 0; i < values.size(); i++) {
    values[i] = static_cast<float>(i * 37 % 11) - 5.0F;
  }
  if (!values.empty()) {
    values[values.size() / 2] = std::nanf("");
  }
  function.hashDense(values.data(), input_dim, output);
}

// MinHash hashes sets only; its dense hashing is not implemented.
void hashSmallInputs(const hashing::HashFunction& function, uint64_t bins) {
  if (bins > kMaxHashedBins || function.numTables() > kMaxHashedBins) {
    return;
  }
  // Exactly as many entries as tables, none for no tables, so that any
  // write past them is caught.
  std::vector<uint32_t> output(function.numTables());
  std::vector<float> values = {0.5F, -1.0F, 2.0F, 0.0F};
  std::vector<uint32_t> indices = {0, 1, 2, 3};
  function.hashSparse(indices.data(), values.data(), 4, output.data());
  // Signed projections take only dense inputs of their whole dimension.
  if (const auto* srp = dynamic_cast<const hashing::FastSRP*>(&function)) {
    if (srp->inputDim() <= kMaxWholeInput) {
      hashWholeInput(*srp, srp->inputDim(), output.data());
    }
    return;
  }
  if (dynamic_cast<const hashing::MinHash*>(&function) == nullptr) {
    function.hashDense(values.data(), 1, output.data());
  }
  const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(&function);
  if (dwta != nullptr && dwta->inputDim() <= kMaxWholeInput) {
    hashWholeInput(*dwta, dwta->inputDim(), output.data());
  }
}

// The bins a family fills per call: its hashes per table in every table.
uint64_t binsOf(const hashing::HashFunction& function) {
  uint64_t per_table = 1;
  if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(&function)) {
    per_table = dwta->hashesPerTable();
  } else if (const auto* densified = dynamic_cast<const hashing::DensifiedMinHash*>(&function)) {
    per_table = densified->hashesPerTable();
  } else if (const auto* srp = dynamic_cast<const hashing::FastSRP*>(&function)) {
    per_table = srp->hashesPerTable();
  }
  return per_table * function.numTables();
}

void hashAny(const hashing::HashFunction& function) { hashSmallInputs(function, binsOf(function)); }

void fuzzHashFunction(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::string_view body = bodyOf(bytes);
  if (static_cast<uint8_t>(bytes[0]) % 3 == 2) {
    auto stream = streamOf(body);
    hashAny(*hashing::DWTAHashFunction::load(stream));
    return;
  }
  if (!isTreeForm(bytes)) {
    if (auto function = readBinary<hashing::HashFunction>(body)) {
      hashAny(*function);
    }
    return;
  }
  ar::ArchivePtr tree = treeOf(body);
  if (tree->getAs<std::string>("type") == "dwta") {
    auto dwta = hashing::DWTAHashFunction::fromArchive(*tree);
    writeTree(dwta->toArchive());
    hashAny(*dwta);
  } else {
    auto min_hash = hashing::MinHash::fromArchive(*tree);
    writeTree(min_hash->toArchive());
    hashAny(*min_hash);
  }
}

const Registration kTarget("hash_function", fuzzHashFunction);

}  // namespace
}  // namespace kestrin::fuzz
