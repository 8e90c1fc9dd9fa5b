#include "dataset/UnifiedDataSource.h"

#include <stdexcept>
#include <string>

namespace kestrin::dataset {

namespace {

void checkSources(size_t sources, size_t probabilities, uint32_t stop_data_source_id) {
  if (sources != probabilities) {
    throw std::invalid_argument("Mismatch in counts: data sources and probabilities.");
  }
  if (sources == 0) {
    throw std::invalid_argument("UnifiedDataSource needs at least one data source.");
  }
  if (stop_data_source_id >= sources) {
    throw std::invalid_argument("Invalid stop_data_source_id " +
                                std::to_string(stop_data_source_id) + " for " +
                                std::to_string(sources) + " data sources.");
  }
}

}  // namespace

UnifiedDataSource::UnifiedDataSource(std::vector<std::shared_ptr<DataSource>> data_sources,
                                     const std::vector<double>& probabilities,
                                     uint32_t stop_data_source_id, uint32_t seed)
    : _data_sources(std::move(data_sources)),
      _generator(seed),
      _distribution(probabilities),
      _stop_data_source_id(stop_data_source_id) {
  checkSources(_data_sources.size(), probabilities.size(), stop_data_source_id);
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
