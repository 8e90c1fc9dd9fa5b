/*
 * Sums the products of matching entries of two equally wide vectors and passes the sum through a
 * sigmoid, giving one value between 0 and 1 per sample. Both passes pair entries through
 * forEachMatchedEntry, which handles the dense and sparse mixes, so gradients reach the same
 * entries that were summed. Nothing is kept between calls, and one op can therefore be applied to
 * many pairs.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/DotProduct.h"

#include <cereal/types/base_class.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/ops/MatchedEntries.h"

namespace kestrin::vorn {

namespace {

const std::string kDotProductType = "dot_product";

// Reads kDotProductType during static initialisation, so that string must be defined above it.
const Op::ArchiveReaders::Registration kDotProductReader(kDotProductType, DotProduct::fromArchive);

}  // namespace

std::shared_ptr<DotProduct> DotProduct::make() {
  return std::shared_ptr<DotProduct>(new DotProduct());
}

ComputationPtr DotProduct::apply(const ComputationPtr& a, const ComputationPtr& b) {
  if (a->dim() != b->dim()) {
    throw std::invalid_argument(
        "Cannot take dot product between tensors with different dimensions.");
  }
  return Computation::make(shared_from_this(), {a, b});
}

ComputationPtr DotProduct::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected DotProduct op to have two inputs.");
  }
  // Leaves the dimension check to the two-argument overload, so both ways in refuse the same
  // inputs.
  return apply(inputs[0], inputs[1]);
}

void DotProduct::forward(const ComputationList& inputs, const TensorPtr& output,
                         uint32_t index_in_batch, bool /*training*/) {
  const VornVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  const VornVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  float dot = 0.0F;
  forEachMatchedEntry(a, b, [&](uint32_t in_a, uint32_t in_b) {
    dot += a.activations[in_a] * b.activations[in_b];
  });
  // A sum of 0 gives 0.5. For a strongly negative sum the exponential overflows to infinity and
  // the quotient becomes 0, not NaN.
  output->getVector(index_in_batch).activations[0] = 1.0F / (1.0F + std::exp(-dot));
}

void DotProduct::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                               uint32_t index_in_batch) {
  VornVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  // Multiplied straight into the other side's values below; no sigmoid derivative is applied in
  // this pass.
  float gradient = output->getVector(index_in_batch).gradients[0];
  forEachMatchedEntry(a, b, [&](uint32_t in_a, uint32_t in_b) {
    // Checked for each side separately, so one input can go without gradients while the other
    // still collects its own.
    if (a.hasGradients()) {
      a.gradients[in_a] += b.activations[in_b] * gradient;
    }
    if (b.hasGradients()) {
      b.gradients[in_b] += a.activations[in_a] * gradient;
    }
  });
}

ar::ArchivePtr DotProduct::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kDotProductType));
  return map;
}

void DotProduct::summary(std::ostream& output, const ComputationList& inputs,
                         const Computation& computation) const {
  output << "DotProduct(" << name() << "): " << inputs.at(0)->name() << ", " << inputs.at(1)->name()
         << " -> " << computation.name();
}

std::shared_ptr<Op> DotProduct::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, kDotProductType);
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

template <class Archive>
void DotProduct::save(Archive& archive) const {
  // The op has no fields of its own, so the base part is the whole body; load must read the same.
  archive(cereal::base_class<Op>(this));
}

template <class Archive>
void DotProduct::load(Archive& archive) {
  archive(cereal::base_class<Op>(this));
}

}  // namespace kestrin::vorn

// Stored in polymorphic cereal archives to find the type again, so it must not change along with
// the class name.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::DotProduct, "kestrin::vorn::DotProduct")
