/*
 * Holds the batches of one stream, checks their layout on construction, and writes and reads them
 * in binary form. Loading goes through the same constructor as any other dataset, so a file has to
 * meet the same layout rules. The stored form carries no names, so saveToStream and loadFromStream
 * must handle the same values in the same order.
 */
#include "archive/BinaryArchives.h"

#include "dataset/InMemoryDataset.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "utils/SafeFileIO.h"

namespace kestrin::dataset {

namespace {

void validateBatches(const std::vector<VornBatch>& batches) {
  if (batches.empty()) {
    throw std::invalid_argument(
        "Must pass in at least one batch to the dataset constructor but found "
        "0.");
  }
  size_t batch_size = batches.front().getBatchSize();
  if (batch_size == 0) {
    throw std::invalid_argument("The first batch was found to have an invalid length of 0.");
  }
  // Leaves out the last batch, which may be shorter: sizes 4, 4, 2 pass, while 4, 2, 4 fail here.
  // With one or two batches the loop does not run.
  for (size_t i = 1; i + 1 < batches.size(); i++) {
    if (batches[i].getBatchSize() != batch_size) {
      throw std::invalid_argument("All batches but the last batch must have the same size.");
    }
  }
  size_t last_size = batches.back().getBatchSize();
  if (last_size > batch_size) {
    throw std::invalid_argument(
        "The last batch in the dataset is larger than the others, when it "
        "should be equal to or smaller than them in length.");
  }
  if (last_size == 0) {
    throw std::invalid_argument("The last batch was found to have an invalid length of 0.");
  }
}

}  // namespace

InMemoryDataset::InMemoryDataset(std::vector<VornBatch>&& batches) {
  validateBatches(batches);
  // Both sizes are read before the move below empties the argument. Sizes 4, 4, 2 give a length of
  // 4 * 2 + 2 = 10.
  _batch_size = batches.front().getBatchSize();
  _len = _batch_size * (batches.size() - 1) + batches.back().getBatchSize();
  _batches = std::move(batches);
}

void InMemoryDataset::save(const std::string& path) const {
  util::writeFile(path, "dataset", [&](std::ostream& stream) { saveToStream(stream); });
}

void InMemoryDataset::saveToStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_batches.size())));
  for (const VornBatch& batch : _batches) {
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(batch.getBatchSize())));
    for (const VornVector& vector : batch.vectors) {
      vector.save(archive);
    }
  }
  archive(_len, _batch_size);
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::load(const std::string& path) {
  std::ifstream stream = util::openInputFile(path, std::ios::in | std::ios::binary);
  return loadFromStream(stream, path);
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::loadFromStream(std::istream& input,
                                                                 const std::string& name) {
  // A batch's count; a vector's length and two flags.
  constexpr uint64_t kMinBatchBytes = 8;
  // Both constants are lower limits, against which a count is checked before memory is set aside
  // for it: 1000 vectors need at least 6000 bytes.
  constexpr uint64_t kMinVectorBytes = 4 + 1 + 1;

  ar::BinaryInputArchive archive(input);
  std::vector<VornBatch> batches;
  const uint64_t num_batches = ar::loadCount(archive, kMinBatchBytes);
  batches.reserve(num_batches);
  for (uint64_t b = 0; b < num_batches; b++) {
    std::vector<VornVector> vectors(ar::loadCount(archive, kMinVectorBytes));
    for (VornVector& vector : vectors) {
      vector.load(archive);
    }
    batches.emplace_back(std::move(vectors));
  }
  uint64_t len;
  uint64_t batch_size;
  archive(len, batch_size);

  // The constructor derives its own length and batch size and throws if the layout is broken, so a
  // stored count of 0 batches fails here. The stored numbers are only compared with the derived
  // ones, never adopted.
  auto dataset = std::make_shared<InMemoryDataset>(std::move(batches));
  if (dataset->len() != len || dataset->batchSize() != batch_size) {
    throw std::invalid_argument("Corrupt dataset file '" + name + "': it stores len " +
                                std::to_string(len) + " and batch size " +
                                std::to_string(batch_size) + " but its batches hold " +
                                std::to_string(dataset->len()) + " vectors in batches of " +
                                std::to_string(dataset->batchSize()) + ".");
  }
  return dataset;
}

}  // namespace kestrin::dataset
