#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dataset/DataSource.h"
#include "utils/random/Random.h"

namespace kestrin::dataset {

// Mixes several sources into one stream, drawing the source of every line
// with fixed probabilities. Only the stop source ends the stream; any other
// source that runs dry is restarted, so it is replayed as often as drawn.
class UnifiedDataSource final : public DataSource {
 public:
  // Refuses lists of different lengths and an empty list. With two or more
  // sources it also refuses weights that make the draw meaningless (negative,
  // NaN, infinite, or a sum not above 0). A stop source of weight 0 is never
  // drawn and a stop index past the last source names none: either way the
  // stream ends only when a drawn source is empty even after its restart.
  UnifiedDataSource(std::vector<std::shared_ptr<DataSource>> data_sources,
                    const std::vector<double>& probabilities, uint32_t stop_data_source_id,
                    uint32_t seed);

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  std::optional<std::string> nextLine() final;

  // Every source's name followed by one space.
  std::string resourceName() final;

  // Restarts every source; the generator keeps its position, so a second pass
  // draws the sources in a different order.
  void restart() final;

 private:
  std::vector<std::shared_ptr<DataSource>> _data_sources;
  std::mt19937 _generator;
  random::DiscreteDistribution<uint32_t> _distribution;
  uint32_t _stop_data_source_id;
};

}  // namespace kestrin::dataset
