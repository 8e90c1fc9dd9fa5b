/*
 * Interleaves lines from several sources by drawing a source index for each line and reading from
 * that source. The constructor checks that sources and weights agree; after that, the generator's
 * state and the sources' own positions decide what comes next. An exhausted source either ends the
 * stream or is restarted and read once more, depending on whether it is the stop source.
 */
#include "dataset/UnifiedDataSource.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrin::dataset {

namespace {

// With one source nothing is drawn, so its weight does not matter.
void checkWeights(const std::vector<double>& probabilities) {
  if (probabilities.size() < 2) {
    return;
  }
  double sum = 0;
  for (size_t i = 0; i < probabilities.size(); i++) {
    // Written as a negated comparison because NaN fails every comparison, so this form refuses it
    // along with negative weights.
    if (!(probabilities[i] >= 0) || !std::isfinite(probabilities[i])) {
      throw std::invalid_argument("The probability of data source " + std::to_string(i) +
                                  " must be a finite number of at least 0, but it is " +
                                  std::to_string(probabilities[i]) + ".");
    }
    sum += probabilities[i];
  }
  // Finite weights can still overflow when added: two of 1e308 sum to infinity. All-zero weights
  // leave nothing to draw.
  if (!(sum > 0) || !std::isfinite(sum)) {
    throw std::invalid_argument(
        "The probabilities of the data sources must have a finite sum above 0.");
  }
}

void checkSources(size_t sources, const std::vector<double>& probabilities) {
  if (sources != probabilities.size()) {
    throw std::invalid_argument("Mismatch in counts: data sources and probabilities.");
  }
  if (sources == 0) {
    throw std::invalid_argument("UnifiedDataSource needs at least one data source.");
  }
  checkWeights(probabilities);
}

}  // namespace

UnifiedDataSource::UnifiedDataSource(std::vector<std::shared_ptr<DataSource>> data_sources,
                                     const std::vector<double>& probabilities,
                                     uint32_t stop_data_source_id, uint32_t seed)
    : _data_sources(std::move(data_sources)),
      _generator(seed),
      _distribution(probabilities),
      _stop_data_source_id(stop_data_source_id) {
  checkSources(_data_sources.size(), probabilities);
}

std::optional<std::string> UnifiedDataSource::nextLine() {
  const uint32_t index = _distribution(_generator);
  auto& source = _data_sources[index];
  if (auto line = source->nextLine()) {
    return line;
  }
  if (index == _stop_data_source_id) {
    return std::nullopt;
  }
  // One retry only: a source that is still empty after its restart yields nullopt, which ends the
  // stream instead of looping forever.
  source->restart();
  return source->nextLine();
}

std::string UnifiedDataSource::resourceName() {
  std::string name;
  for (const auto& source : _data_sources) {
    name += source->resourceName();
    name += ' ';
  }
  return name;
}

void UnifiedDataSource::restart() {
  for (const auto& source : _data_sources) {
    source->restart();
  }
}

}  // namespace kestrin::dataset
