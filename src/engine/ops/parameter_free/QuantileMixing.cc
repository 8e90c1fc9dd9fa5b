/*
 * Zeroes the smaller values of each window of a dense input and lets the larger ones through
 * unchanged. One helper, `forEachPosition`, finds each window's threshold and reports which
 * positions are kept; the forward pass uses that to copy or zero a value, the backward pass to
 * pass on or withhold its gradient. Nothing is remembered between the two, so the input's
 * activations must not change in between. The helper checks nothing itself: `make`, `apply` and
 * the two loaders enforce the rules on frac, window size and output dimension beforehand.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/QuantileMixing.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/ops/DenseInput.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kQuantileMixingType = "quantile_mixing";

std::atomic<uint32_t> quantile_mixing_count{0};

const Op::ArchiveReaders::Registration kQuantileMixingReader(kQuantileMixingType,
                                                             QuantileMixing::fromArchive);

// The position, counted from 0 in ascending order, of a window's threshold.
uint64_t thresholdRank(uint64_t window_size, float frac) {
  // The cast rounds down, in favour of keeping values. For distinct values, a window of 8 with
  // frac 0.25 gives rank 6 and two survivors, and a window of 5 with frac 0.5 gives 2.5, hence
  // rank 2 and three survivors.
  return static_cast<uint64_t>((1.0F - frac) * static_cast<float>(window_size));
}

// Orders NaN above every number: selection needs a strict weak order, which
// the plain comparison is not once a NaN is present.
bool lessNanLast(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

}  // namespace

QuantileMixing::QuantileMixing(std::string name, uint64_t output_dim, uint64_t window_size,
                               float frac)
    : ParameterFreeOp(std::move(name)),
      _output_dim(output_dim),
      _window_size(window_size),
      _frac(frac) {}

void QuantileMixing::validate(uint64_t output_dim, uint64_t window_size, float frac) {
  // Written as a negation so that a NaN frac, for which the comparisons are false, is refused too.
  if (!(frac > 0.0F && frac < 1.0F)) {
    throw std::invalid_argument("Frac argument to QuantilMixing must be in the range (0,1).");
  }
  // Has to come before the remainder below, which is undefined for a divisor of 0.
  util::validateGreaterThanZero(window_size, "window_size");
  // In float arithmetic a tiny frac vanishes: 1 - 1e-9 is 1, so the rank equals the window size
  // and would index one past the window.
  if (thresholdRank(window_size, frac) >= window_size) {
    throw std::invalid_argument(
        "Frac argument to QuantileMixing is too small "
        "to keep any value of a window of size " +
        std::to_string(window_size) + ".");
  }
  if (output_dim % window_size != 0) {
    throw std::invalid_argument("Output dim must be a multiple of window size for QuantileMixing.");
  }
}

void QuantileMixing::validateStored(uint64_t output_dim, uint64_t window_size, float frac) {
  // Every op of a saved model has been applied, which fixed its dimension.
  if (output_dim == 0) {
    throw std::invalid_argument("A stored QuantileMixing op must have an output dim above 0.");
  }
  validate(output_dim, window_size, frac);
}

std::shared_ptr<QuantileMixing> QuantileMixing::make(uint64_t window_size, float frac) {
  // The output dimension is not known yet; 0 passes as a multiple of any window size.
  validate(0, window_size, frac);
  // A prefix of its own: a model refuses two ops of one name, and every
  // class numbers its ops from 1.
  return std::shared_ptr<QuantileMixing>(new QuantileMixing(
      nextName("quantile_mixing_", quantile_mixing_count), 0, window_size, frac));
}

ComputationPtr QuantileMixing::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("QuantileMixing op expects a single input.");
  }
  uint64_t input_dim = inputs[0]->dim();
  if (input_dim == 0) {
    throw std::invalid_argument("Cannot apply quantile mixing to input with dim=0.");
  }
  if (_output_dim == 0) {
    _output_dim = input_dim;
  }
  if (_output_dim % _window_size != 0) {
    throw std::invalid_argument("Output dim must be a multiple of window size for QuantileMixing.");
  }
  if (input_dim != _output_dim) {
    throw std::invalid_argument("Cannot apply QuantileMixing with output dim " +
                                std::to_string(_output_dim) + " to input with dim " +
                                std::to_string(input_dim) + ".");
  }
  return Computation::make(shared_from_this(), inputs);
}

template <class Visit>
void QuantileMixing::forEachPosition(const VornVector& input, uint64_t length,
                                     Visit&& visit) const {
  const uint64_t rank = thresholdRank(_window_size, _frac);
  std::vector<float> window(_window_size);
  // Goes by whole windows, so length must be a multiple of the window size, or the last window
  // would read past the input. `apply` refuses dimensions that are not.
  for (uint64_t start = 0; start < length; start += _window_size) {
    const float* values = input.activations + start;
    // Selection reorders its range, so it works on a copy.
    std::copy_n(values, _window_size, window.begin());
    std::nth_element(window.begin(), window.begin() + rank, window.end(), lessNanLast);
    // Selection leaves at rank the value a full sort would put there. For [3, 1, 4, 1] and frac
    // 0.5 the rank is 2 and the threshold 3, so the output is [3, 0, 4, 0]. When enough values are
    // NaN to reach down to the rank, the threshold is NaN and nothing in the window survives.
    float threshold = window[rank];
    for (uint64_t j = 0; j < _window_size; j++) {
      // False for a NaN value, which is therefore dropped.
      visit(start + j, threshold <= values[j]);
    }
  }
}

void QuantileMixing::forward(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch, bool /*training*/) {
  const VornVector& input = denseInputVector(inputs, index_in_batch, "QuantileMixing");
  VornVector& mixed = output->getVector(index_in_batch);
  forEachPosition(input, mixed.len, [&](uint64_t p, bool kept) {
    mixed.activations[p] = kept ? input.activations[p] : 0.0F;
  });
}

void QuantileMixing::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) {
  VornVector& input = denseInputVector(inputs, index_in_batch, "QuantileMixing");
  if (!input.hasGradients()) {
    return;
  }
  const VornVector& mixed = output->getVector(index_in_batch);
  forEachPosition(input, mixed.len, [&](uint64_t p, bool kept) {
    if (kept) {
      input.gradients[p] += mixed.gradients[p];
    }
  });
}

ar::ArchivePtr QuantileMixing::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kQuantileMixingType));
  map->set("output_dim", ar::u64(_output_dim));
  map->set("window_size", ar::u64(_window_size));
  map->set("frac", ar::f32(_frac));
  return map;
}

void QuantileMixing::summary(std::ostream& output, const ComputationList& inputs,
                             const Computation& computation) const {
  output << "QuantileMixing(" << name() << "): " << inputs.at(0)->name() << " -> "
         << computation.name() << "[window_size=" << _window_size << ", frac=" << _frac << "]";
}

std::shared_ptr<Op> QuantileMixing::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  uint64_t output_dim = archive.getAs<uint64_t>("output_dim");
  uint64_t window_size = archive.getAs<uint64_t>("window_size");
  float frac = archive.getAs<float>("frac");
  assertOpType(archive, kQuantileMixingType);
  validateStored(output_dim, window_size, frac);
  return std::shared_ptr<QuantileMixing>(new QuantileMixing(name, output_dim, window_size, frac));
}

template <class Archive>
void QuantileMixing::save(Archive& archive) const {
  // cereal reads values back in the order they were written, so this list and the one in `load`
  // must change together. The order differs from that in `toArchive`, whose fields are found by
  // name.
  archive(cereal::base_class<Op>(this), _frac, _output_dim, _window_size);
}

template <class Archive>
void QuantileMixing::load(Archive& archive) {
  archive(cereal::base_class<Op>(this), _frac, _output_dim, _window_size);
  validateStored(_output_dim, _window_size, _frac);
}

}  // namespace kestrin::vorn

// cereal stores this name with the op and finds the type by it, so changing the string would make
// existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::QuantileMixing, "kestrin::vorn::QuantileMixing")
