#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/columns/MapInput.h"
#include "dataset/DataSource.h"
#include "dataset/InMemoryDataset.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/loaders/DatasetShuffleConfig.h"
#include "dataset/loaders/VectorBuffer.h"

namespace kestrin::dataset {

using InMemoryDatasetPtr = std::shared_ptr<InMemoryDataset>;

// Drives the block pipeline: reads lines from a source in chunks, lets the
// featurizer turn them into one vector per output dataset for every sample,
// streams the samples through a (shuffling) buffer and cuts equal batches,
// one dataset per featurizer output, aligned sample by sample. Rows a load
// did not take stay buffered for the next load, also across a restart.
//
// Used from one thread at a time.
class DatasetLoader {
 public:
  static constexpr size_t kInternalBatchSize = 2048;

  // Reads the header line now when the featurizer wants one.
  DatasetLoader(std::shared_ptr<DataSource> data_source, FeaturizerPtr featurizer, bool shuffle,
                DatasetShuffleConfig shuffle_config = DatasetShuffleConfig(),
                size_t internal_batch_size = kInternalBatchSize);

  // Up to `num_batches` batches of `batch_size` samples, the last possibly
  // shorter; none when nothing is left (and for 0 batches, which reads
  // nothing).
  std::optional<std::vector<InMemoryDatasetPtr>> loadSome(size_t batch_size, size_t num_batches,
                                                          bool verbose);

  // Everything the source has left; fails when that is nothing.
  std::vector<InMemoryDatasetPtr> loadAll(size_t batch_size, bool verbose);

  // Starts the source again, past its header; keeps the buffered rows.
  void restart();

  // One text column of every chunk of lines, keyed by a new name; the
  // buffer is not used.
  std::vector<MapInputBatch> loadMapInputs(size_t batch_size, const std::string& output_column_name,
                                           const std::string& input_column_name);

  // Puts a row (one vector per dataset) straight into the buffer.
  void insertIntoBuffer(std::vector<VornVector>&& row) { _buffer.insert(std::move(row)); }

  // Both fail with std::out_of_range("vector") when the featurizer has too
  // few datasets: the reference platform's text, not libstdc++'s.
  uint32_t getInputDim() const { return dimension(0); }
  uint32_t getLabelDim() const { return dimension(1); }

 private:
  uint32_t dimension(size_t dataset) const;
  void skipHeader();
  void passHeaderToFeaturizer();

  // Reads and featurizes until the buffer holds more than `target` rows or
  // the source runs out.
  void bufferVectors(uint64_t target);

  // One list of batches per dataset.
  std::vector<std::vector<VornBatch>> takeBatches(size_t num_batches, size_t batch_size);

  std::shared_ptr<DataSource> _data_source;
  FeaturizerPtr _featurizer;
  std::optional<std::string> _header;
  bool _shuffle;
  uint64_t _min_vecs_in_buffer;
  VectorBuffer _buffer;
  size_t _internal_batch_size;
};

using DatasetLoaderPtr = std::shared_ptr<DatasetLoader>;

}  // namespace kestrin::dataset
