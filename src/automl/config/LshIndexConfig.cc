/*
 * Builds a label index for LSH from its JSON configuration. lshLabelIndex reads the sizes and the
 * hash name, each a literal or a user parameter, has hashFunction make the seeded hash family, and
 * passes that to the index together with the reservoir size, if there is one.
 */
#include "automl/config/LshIndexConfig.h"

#include <optional>

#include "automl/config/ConfigValues.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/MinHash.h"
#include "utils/Ascii.h"
#include "utils/Exceptions.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::config {

std::shared_ptr<hashing::HashFunction> hashFunction(const std::string& name, uint32_t num_tables,
                                                    uint32_t hashes_per_table, uint32_t range) {
  const std::string family = ascii::toLower(name);
  if (family == "minhash") {
    // The constructors take hashes_per_table before num_tables, the reverse of this function's own
    // order. Both are uint32_t, so a swap would compile without complaint. Each call with a known
    // name draws one seed, so the order of calls decides which seed a function gets.
    return std::make_shared<hashing::MinHash>(hashes_per_table, num_tables, range,
                                              global_random::nextSeed());
  }
  if (family == "densifiedminhash") {
    return std::make_shared<hashing::DensifiedMinHash>(hashes_per_table, num_tables, range,
                                                       global_random::nextSeed());
  }
  throw exceptions::NotImplemented(
      "Unsupported Hash Function. Supported Hash Functions: DensifiedMinHash, MinHash.");
}

std::unique_ptr<hashing::LshLabelIndex> lshLabelIndex(const nlohmann::json& config,
                                                      const pax::ArgumentMap& user_parameters) {
  const uint32_t num_tables = getInteger(config, "num_tables", user_parameters);
  const uint32_t hashes_per_table = getInteger(config, "hashes_per_table", user_parameters);
  const uint32_t range = getInteger(config, "range", user_parameters);
  const std::string hash_fn = getStringParam(config, "hash_fn", user_parameters);
  auto hash_function = hashFunction(hash_fn, num_tables, hashes_per_table, range);
  // Stays empty when the key is absent, which lets the index tell an unset size from a configured
  // 0.
  std::optional<uint64_t> reservoir_size;
  if (config.contains("reservoir_size")) {
    reservoir_size = getInteger(config, "reservoir_size", user_parameters);
  }
  return std::make_unique<hashing::LshLabelIndex>(std::move(hash_function), reservoir_size);
}

}  // namespace kestrin::automl::config
