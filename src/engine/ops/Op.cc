/*
 * Holds behaviour that ops share: the frozen check before an update, walks over the vectors a
 * subclass exposes, default naming and archive dispatch. To load an op, fromArchive reads the type
 * word, finds the reader registered for it and lets that reader build the object.
 */
#include "engine/ops/Op.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin::vorn {

void Op::updateTrainableParameters(float learning_rate, uint32_t train_steps) {
  if (_trainable) {
    updateParameters(learning_rate, train_steps);
  }
}

void Op::clearGradients() {
  for (std::vector<float>* gradient : gradients()) {
    // Zeroes in place, so the vectors keep their size and storage.
    std::fill(gradient->begin(), gradient->end(), 0.0F);
  }
}

void Op::appendParameterValues(std::vector<float>& values) {
  for (const std::vector<float>* parameter : parameters()) {
    values.insert(values.end(), parameter->begin(), parameter->end());
  }
}

uint64_t Op::numParameterValues() {
  uint64_t total = 0;
  for (const std::vector<float>* parameter : parameters()) {
    total += parameter->size();
  }
  return total;
}

std::shared_ptr<ar::Map> Op::baseArchive() const {
  auto map = ar::Map::make();
  map->set("name", ar::str(_name));
  return map;
}

std::shared_ptr<Op> Op::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (const auto* reader = archiveReaders().find(type)) {
    return (*reader)(archive);
  }
  throw std::invalid_argument("Invalid op type '" + type + "'.");
}

Op::ArchiveReaders& Op::archiveReaders() {
  // A function-local static is built on the first call, so readers can register during static
  // initialisation whatever order the files initialise in.
  static ArchiveReaders readers;
  return readers;
}

void Op::assertOpType(const ar::Archive& archive, const std::string& expected_type) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected_type) {
    throw std::invalid_argument("Expected op type '" + expected_type + "' but received type '" +
                                type + "'.");
  }
}

std::string Op::nextName(const std::string& prefix, std::atomic<uint32_t>& counter) {
  // The atomic increment returns the new value, so ops made concurrently get different numbers.
  return prefix + std::to_string(++counter);
}

}  // namespace kestrin::vorn
