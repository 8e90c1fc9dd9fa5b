/*
 * Pulls a sample's two output vectors together or pushes them apart, depending on its label. Both
 * the loss and the gradient are built on forEachPair, which lines up the two vectors by neuron
 * whether they are dense or sparse, so the two agree on the distance. The object only reads its
 * own members after construction or loading, and gradients are written into the output vectors
 * themselves. Besides the named-map form, which goes back through make and its checks, there is a
 * cereal form that fills the members directly.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/EuclideanContrastive.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "utils/MapAt.h"

namespace kestrin::vorn {

namespace {

// Must stay above the registration: objects in one file are initialised in order, and the
// registration reads this string.
const std::string kEuclideanContrastiveType = "euclidean_contrastive";

const Loss::ArchiveReaders::Registration kEuclideanContrastiveReader(
    kEuclideanContrastiveType, EuclideanContrastive::fromArchive);

// Calls pair(position in a, position in b, activation in a, activation in b)
// for every neuron either vector holds: for two sparse vectors a's entries
// first, then b's entries on neurons a lacks; otherwise every neuron up to
// the longer length. A side without the neuron has no position and 0.
template <class Pair>
void forEachPair(const VornVector& a, const VornVector& b, Pair&& pair) {
  // With a holding neurons 1 and 4 and b holding 4 and 7, the first loop reports 1 and 4 and the
  // second reports only 7.
  if (!a.isDense() && !b.isDense()) {
    for (uint32_t p = 0; p < a.len; p++) {
      FoundActiveNeuron in_b = b.findActiveNeuron<false>(a.active_neurons[p]);
      pair(std::optional<size_t>(p), in_b.pos, a.activations[p], in_b.activation);
    }
    // Neurons a also holds were reported above; without the lookup they would count twice in the
    // distance and in the gradient.
    for (uint32_t q = 0; q < b.len; q++) {
      if (!a.findActiveNeuron<false>(b.active_neurons[q]).pos) {
        pair(std::optional<size_t>(), std::optional<size_t>(q), 0.0F, b.activations[q]);
      }
    }
    return;
  }
  // At least one side is dense here, and its positions are its neuron ids, so counting up to the
  // longer length passes over the sparse side's neurons too.
  uint32_t neurons = std::max(a.len, b.len);
  for (uint32_t n = 0; n < neurons; n++) {
    FoundActiveNeuron in_a = a.findActiveNeuronNoTemplate(n);
    FoundActiveNeuron in_b = b.findActiveNeuronNoTemplate(n);
    pair(in_a.pos, in_b.pos, in_a.activation, in_b.activation);
  }
}

}  // namespace

// The checks read the members, not the parameters, because the parameters have already been moved
// from.
EuclideanContrastive::EuclideanContrastive(ComputationPtr output_1, ComputationPtr output_2,
                                           ComputationPtr labels, float dissimilar_cutoff_distance)
    : _output_1(std::move(output_1)),
      _output_2(std::move(output_2)),
      _labels(std::move(labels)),
      _dissimilar_cutoff_distance(dissimilar_cutoff_distance) {
  if (_dissimilar_cutoff_distance <= 0.0F) {
    throw std::invalid_argument(
        "The cutoff margin for the distance between dissimilar points must be "
        "greater than 0.");
  }
  if (_labels->dim() != 1) {
    throw std::invalid_argument(
        "The dimension of the labels for contrastive loss must equal 1, but "
        "found labels with dimension " +
        std::to_string(_labels->dim()));
  }
  if (_output_1->dim() != _output_2->dim()) {
    throw std::invalid_argument(
        "The dimension of the both outputs for contrastive loss must be the "
        "same, but found output 1 with dimension " +
        std::to_string(_output_1->dim()) + " and output 2 with dimension " +
        std::to_string(_output_2->dim()));
  }
}

std::shared_ptr<EuclideanContrastive> EuclideanContrastive::make(ComputationPtr output_1,
                                                                 ComputationPtr output_2,
                                                                 ComputationPtr labels,
                                                                 float dissimilar_cutoff_distance) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<EuclideanContrastive>(new EuclideanContrastive(
      std::move(output_1), std::move(output_2), std::move(labels), dissimilar_cutoff_distance));
}

std::shared_ptr<EuclideanContrastive> EuclideanContrastive::fromArchive(
    const ar::Archive& archive, const ComputationsByName& computations) {
  assertLossType(archive, kEuclideanContrastiveType);
  // The archive stores computations by name only, so they must already be rebuilt and present in
  // the map; the loss then shares them with the model.
  ComputationPtr output_1 = util::mapAt(computations, archive.getAs<std::string>("output_1"));
  ComputationPtr output_2 = util::mapAt(computations, archive.getAs<std::string>("output_2"));
  ComputationPtr labels = util::mapAt(computations, archive.getAs<std::string>("labels"));
  return make(std::move(output_1), std::move(output_2), std::move(labels),
              archive.getAs<float>("cutoff"));
}

float EuclideanContrastive::label(uint32_t index_in_batch) const {
  const VornVector& labels = _labels->tensor()->getVector(index_in_batch);
  // A sparse label vector may store no entry at all, and then there is no activation to read.
  return labels.len == 0 ? 0.0F : labels.activations[0];
}

// A neuron held by one side only contributes its full square: 3 against nothing adds 9.
float EuclideanContrastive::euclideanDistanceSquared(uint32_t index_in_batch) const {
  float total = 0.0F;
  forEachPair(_output_1->tensor()->getVector(index_in_batch),
              _output_2->tensor()->getVector(index_in_batch),
              [&](std::optional<size_t>, std::optional<size_t>, float a1, float a2) {
                total += (a1 - a2) * (a1 - a2);
              });
  return total;
}

// Moves both vectors along the line between them by opposite amounts, scaled by one factor k for
// the whole sample. Since gradients are descent directions, a positive k draws the outputs
// together and a negative k drives them apart.
void EuclideanContrastive::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  float distance = std::sqrt(euclideanDistanceSquared(index_in_batch));
  // Identical outputs have no direction to move in.
  if (distance == 0.0F) {
    // Leaving here also keeps the division by distance below from dividing by zero.
    return;
  }
  float y = label(index_in_batch);
  // Becomes 0 once the outputs are at least the cutoff apart, so a dissimilar pair that is far
  // enough gets no push.
  float shortfall = std::max(_dissimilar_cutoff_distance - distance, 0.0F);
  // With label 1 the second term vanishes and k is 1 / batch_size. With label 0, cutoff 1 and
  // distance 0.5, the shortfall is 0.5 and k is -1 / batch_size.
  float k = (y + (y - 1.0F) * shortfall / distance) / static_cast<float>(batch_size);

  VornVector& v1 = _output_1->tensor()->getVector(index_in_batch);
  VornVector& v2 = _output_2->tensor()->getVector(index_in_batch);
  forEachPair(v1, v2, [&](std::optional<size_t> p1, std::optional<size_t> p2, float a1, float a2) {
    // With k = 0.5, a1 = 3 and a2 = 1, g is 1: the first output is told to fall by 1 and the
    // second to rise by 1.
    float g = k * (a1 - a2);
    // A sparse vector has a gradient slot only for neurons it holds, so a missing side is skipped
    // while the other still receives its share.
    if (p1) {
      v1.gradients[*p1] -= g;
    }
    if (p2) {
      v2.gradients[*p2] += g;
    }
  });
}

float EuclideanContrastive::loss(uint32_t index_in_batch) const {
  float squared = euclideanDistanceSquared(index_in_batch);
  // Matches the early return in gradients: without it, identical outputs labelled 0 would report
  // the whole squared margin although they receive no gradient.
  if (squared == 0.0F) {
    return 0.0F;
  }
  float y = label(index_in_batch);
  float shortfall = std::max(_dissimilar_cutoff_distance - std::sqrt(squared), 0.0F);
  float dissimilar = (1.0F - y) * shortfall * shortfall;
  // For label 1 and a squared distance of 4 this gives 2; the squared distance is used directly,
  // so no root has to be squared again.
  return static_cast<float>(0.5 * y * static_cast<double>(squared) + dissimilar);
}

ar::ArchivePtr EuclideanContrastive::toArchive() const {
  // The keys must match those fromArchive reads, and the computations' names must be keys of the
  // map it is given.
  auto map = ar::Map::make();
  map->set("type", ar::str(kEuclideanContrastiveType));
  map->set("output_1", ar::str(_output_1->name()));
  map->set("output_2", ar::str(_output_2->name()));
  map->set("labels", ar::str(_labels->name()));
  map->set("cutoff", ar::f32(_dissimilar_cutoff_distance));
  return map;
}

template <class Archive>
void EuclideanContrastive::save(Archive& archive) const {
  // The order of the fields is the binary format, so load has to read them in the same order. The
  // base class adds no data, but naming it tells cereal how the two types are related, which it
  // needs to handle the object through a Loss pointer.
  archive(cereal::base_class<Loss>(this), _output_1, _output_2, _labels,
          _dissimilar_cutoff_distance);
}

template <class Archive>
void EuclideanContrastive::load(Archive& archive) {
  // Reads into locals first, so that a refused archive leaves the members as they were.
  ComputationPtr output_1;
  ComputationPtr output_2;
  ComputationPtr labels;
  float cutoff = 0.0F;
  archive(cereal::base_class<Loss>(this), output_1, output_2, labels, cutoff);
  // The other methods dereference all three pointers without a test, so a null one has to be
  // stopped here.
  if (!output_1 || !output_2 || !labels) {
    throw std::runtime_error(
        "Corrupt archive: a contrastive loss lacks an output or its labels "
        "computation.");
  }
  _output_1 = std::move(output_1);
  _output_2 = std::move(output_2);
  _labels = std::move(labels);
  _dissimilar_cutoff_distance = cutoff;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(EuclideanContrastive)

}  // namespace kestrin::vorn

// Cereal writes this string, not the C++ type name, into polymorphic archives and looks it up on
// loading, so changing it would make archives that hold it unreadable. The registration covers the
// archive types whose headers come before it, which is why the archive include must stay above.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::EuclideanContrastive,
                               "kestrin::vorn::nn::loss::EuclideanContrastive")
