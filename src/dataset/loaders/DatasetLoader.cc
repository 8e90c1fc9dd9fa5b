/*
 * Reads rows from a data source, has the featurizer turn them into vectors, and hands them out as
 * batches, with one in-memory dataset per featurizer output. A load passes the header on, fills
 * the buffer beyond what it needs, then takes batches from it; what remains stays buffered for the
 * next load. The header line is read and kept at construction, so a restart merely skips it. Once
 * the source is used up and the buffer is empty, loads find nothing until restart is called.
 */
#include "dataset/loaders/DatasetLoader.h"

#include <chrono>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kestrin::dataset {

namespace {

// Serves both as the saturated buffer target and as the batch count with which loadAll asks for
// everything.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::shared_ptr<DataSource> checkedSource(std::shared_ptr<DataSource> source) {
  if (!source) {
    throw std::invalid_argument("A dataset loader needs a data source.");
  }
  return source;
}

// Called from the initializer list, because the buffer's initializer already uses the featurizer
// to get the number of datasets.
FeaturizerPtr checkedFeaturizer(FeaturizerPtr featurizer) {
  if (!featurizer) {
    throw std::invalid_argument("A dataset loader needs a featurizer.");
  }
  return featurizer;
}

// num_batches * batch_size + extra, saturating at 2^64 - 1.
uint64_t targetBufferSize(uint64_t batch_size, uint64_t num_batches, uint64_t extra) {
  // Dividing tests for overflow without causing it. num_batches is not zero here, since loadSome
  // returns before that. From loadAll the quotient is 1, so any batch size of at least 1 means no
  // limit.
  if (batch_size >= kNoLimit / num_batches) {
    return kNoLimit;
  }
  const uint64_t wanted = batch_size * num_batches;
  return wanted > kNoLimit - extra ? kNoLimit : wanted + extra;
}

}  // namespace

DatasetLoader::DatasetLoader(std::shared_ptr<DataSource> data_source, FeaturizerPtr featurizer,
                             bool shuffle, DatasetShuffleConfig shuffle_config,
                             size_t internal_batch_size)
    : _data_source(checkedSource(std::move(data_source))),
      _featurizer(checkedFeaturizer(std::move(featurizer))),
      _shuffle(shuffle),
      _min_vecs_in_buffer(shuffle_config.min_vecs_in_buffer),
      _buffer(shuffle, shuffle_config.seed, _featurizer->numDatasets()),
      _internal_batch_size(internal_batch_size) {
  // Taking the header here leaves the source at the first data row for nextBatch.
  if (_featurizer->hasHeader()) {
    _header = _data_source->nextLine();
    if (!_header) {
      throw std::invalid_argument("Cannot read empty file.");
    }
  }
}

std::optional<std::vector<InMemoryDatasetPtr>> DatasetLoader::loadSome(size_t batch_size,
                                                                       size_t num_batches,
                                                                       bool verbose) {
  if (num_batches == 0) {
    return std::nullopt;
  }
  // Has to come before bufferVectors, which featurizes rows that may depend on the header's
  // columns.
  passHeaderToFeaturizer();
  const auto start = std::chrono::steady_clock::now();
  // The extra vectors keep a pool to shuffle from after the batches are taken: 10 batches of 100
  // with a minimum of 5000 give a target of 6000.
  bufferVectors(targetBufferSize(batch_size, num_batches, _min_vecs_in_buffer));
  std::vector<std::vector<VornBatch>> batches = takeBatches(num_batches, batch_size);
  const auto end = std::chrono::steady_clock::now();

  // takeBatches adds a batch to every dataset or to none, so the first one speaks for all.
  if (batches.front().empty()) {
    return std::nullopt;
  }
  std::vector<InMemoryDatasetPtr> datasets;
  datasets.reserve(batches.size());
  for (auto& dataset_batches : batches) {
    datasets.push_back(std::make_shared<InMemoryDataset>(std::move(dataset_batches)));
  }

  if (verbose) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    std::cout << "loaded data | source '" << _data_source->resourceName() << "' | vectors "
              << datasets.front()->len() << " | batches " << datasets.front()->numBatches()
              << " | time " << static_cast<double>(milliseconds) * 0.001 << "s | complete\n"
              << std::endl;
  }
  return datasets;
}

std::vector<InMemoryDatasetPtr> DatasetLoader::loadAll(size_t batch_size, bool verbose) {
  auto datasets = loadSome(batch_size, kNoLimit, verbose);
  if (!datasets) {
    throw std::invalid_argument("Did not find any data to load from the data source.");
  }
  return std::move(*datasets);
}

// The buffer is left as it is, so vectors still in it come out in later loads.
void DatasetLoader::restart() {
  _data_source->restart();
  skipHeader();
}

std::vector<MapInputBatch> DatasetLoader::loadMapInputs(size_t batch_size,
                                                        const std::string& output_column_name,
                                                        const std::string& input_column_name) {
  passHeaderToFeaturizer();
  std::vector<MapInputBatch> batches;
  // Reads from the source's current position to its end and bypasses the vector buffer.
  while (auto lines = _data_source->nextBatch(batch_size)) {
    batches.push_back(_featurizer->convertToMapInputBatch(*lines, output_column_name,
                                                          input_column_name, _header.value_or("")));
  }
  return batches;
}

uint32_t DatasetLoader::dimension(size_t dataset) const {
  const std::vector<uint32_t> dimensions = _featurizer->getDimensions();
  if (dataset >= dimensions.size()) {
    throw std::out_of_range("vector");
  }
  return dimensions[dataset];
}

void DatasetLoader::skipHeader() {
  // The line is read to move the source past it; the header kept at construction stays in use.
  if (_featurizer->hasHeader() && !_data_source->nextLine()) {
    throw std::invalid_argument("Cannot read empty file.");
  }
}

void DatasetLoader::passHeaderToFeaturizer() {
  if (_header) {
    _featurizer->setHeader(*_header);
  }
}

void DatasetLoader::bufferVectors(uint64_t target) {
  // Reading goes on until the buffer holds more than the target. With the saturated target this
  // condition stays true, and the end of the source stops the loop.
  while (_buffer.size() <= target) {
    auto lines = _data_source->nextBatch(_internal_batch_size);
    if (!lines) {
      return;
    }
    std::vector<std::vector<VornVector>> vectors = _featurizer->featurize(*lines);
    // Counted from the output and not from the lines, since one line can give several rows or
    // none.
    const size_t num_rows = vectors.empty() ? 0 : vectors.front().size();
    for (size_t r = 0; r < num_rows; r++) {
      std::vector<VornVector> row;
      row.reserve(vectors.size());
      for (auto& dataset_vectors : vectors) {
        // Regroups the per-dataset lists into rows, so that shuffling keeps a sample's inputs and
        // label together. at() throws if a list is shorter than the first.
        row.push_back(std::move(dataset_vectors.at(r)));
      }
      _buffer.insert(std::move(row));
    }
  }
}

std::vector<std::vector<VornBatch>> DatasetLoader::takeBatches(size_t num_batches,
                                                               size_t batch_size) {
  std::vector<std::vector<VornBatch>> batches(_featurizer->numDatasets());
  for (size_t b = 0; b < num_batches; b++) {
    std::vector<std::vector<VornVector>> collected(batches.size());
    // Nothing refills the buffer while batches are taken, so the pops after
    // the first empty one would all come back empty.
    for (size_t i = 0; i < batch_size; i++) {
      auto row = _buffer.pop();
      if (!row) {
        break;
      }
      for (size_t j = 0; j < collected.size(); j++) {
        collected[j].push_back(std::move((*row)[j]));
      }
    }
    // A last batch may hold fewer than batch_size rows and is kept; an empty one ends the loop,
    // which is how loadAll's huge batch count stops.
    if (collected.front().empty()) {
      break;
    }
    for (size_t j = 0; j < batches.size(); j++) {
      batches[j].emplace_back(std::move(collected[j]));
    }
  }
  return batches;
}

}  // namespace kestrin::dataset
