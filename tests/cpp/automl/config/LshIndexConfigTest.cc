/*
 * Checks how hash functions are chosen by name and how a label index is built from a JSON
 * description. Values in the description are either literals or references resolved through the
 * argument map.
 */
#include "automl/config/LshIndexConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ExpectError.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/MinHash.h"
#include "utils/Exceptions.h"

namespace kestrin::automl::config {
namespace {

using kestrin::testing::expectError;

TEST(LshIndexConfigTest, HashFamiliesByNameInAnyCase) {
  for (const std::string name : {"MinHash", "minhash", "MINHASH"}) {
    EXPECT_NE(std::dynamic_pointer_cast<hashing::MinHash>(hashFunction(name, 4, 2, 100)), nullptr)
        << name;
  }
  EXPECT_NE(std::dynamic_pointer_cast<hashing::DensifiedMinHash>(
                hashFunction("DensifiedMinHash", 4, 2, 100)),
            nullptr);
  // An unknown family raises NotImplemented rather than std::invalid_argument, which marks bad
  // settings below.
  expectError<exceptions::NotImplemented>(
      [] { hashFunction("srp", 4, 2, 100); },
      "Function not yet implemented: Unsupported Hash Function. Supported Hash Functions: "
      "DensifiedMinHash, MinHash.");
}

TEST(LshIndexConfigTest, IndexFromLiteralsAndParameters) {
  pax::ArgumentMap parameters;
  // Stored under the name that "num_tables" refers to, so the index gets 6 tables.
  parameters.set("tables", uint32_t{6});
  const nlohmann::json config = nlohmann::json::parse(
      R"({"num_tables": {"param_name": "tables"}, "hashes_per_table": 2, "range": 1000,
          "hash_fn": "MinHash", "reservoir_size": 8})");
  auto index = lshLabelIndex(config, parameters);
  ASSERT_NE(index, nullptr);
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeSparseVector({1, 2, 3}, {1, 1, 1}));
  const VornBatch batch(std::move(vectors));
  // One vector gives one hash per table, 1 x 6 = 6; the two hashes per table are combined, not
  // listed separately.
  EXPECT_EQ(index->hashBatch(batch).size(), 6u);

  // The same description fails once the argument map is empty.
  expectError<std::invalid_argument>([&] { lshLabelIndex(config, {}); },
                                     "No value specified for parameter 'tables'.");
  // "num_tables" is present, so the error names the next required key.
  expectError<std::invalid_argument>(
      [] { lshLabelIndex(nlohmann::json::parse(R"({"num_tables": 2})"), {}); },
      "Expect object to contain key 'hashes_per_table'.");
}

}  // namespace
}  // namespace kestrin::automl::config
