#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/Computation.h"
#include "utils/TypeRegistry.h"

namespace kestrin::vorn {

// Ties one or two output computations of a model to a label computation and,
// during training, writes the gradients that start back-propagation, one
// sample at a time. Gradients are descent directions, already divided by the
// batch size. Losses hold no mutable state: the model calls `gradients` and
// `loss` concurrently for different samples, and each call touches only its
// own sample's vectors.
//
// Each class registers its archive reader under its "type" word from its own
// file (see TypeRegistry).
class Loss {
 public:
  using ArchiveReaders = TypeRegistry<Loss, const ar::Archive&, const ComputationsByName&>;

  virtual ~Loss() = default;

  // Writes the output gradients of sample `index_in_batch`; the model has
  // zeroed them first.
  virtual void gradients(uint32_t index_in_batch, uint32_t batch_size) = 0;

  // The sample's loss, summed over its entries and not divided by the batch
  // size. For reporting only.
  virtual float loss(uint32_t index_in_batch) const = 0;

  // The computations the loss reads and writes gradients into.
  virtual ComputationList outputsUsed() const = 0;

  // The computations whose tensors the caller fills with the label batch.
  virtual ComputationList labels() const = 0;

  // A map with the class's "type" word and its computations by name.
  virtual ar::ArchivePtr toArchive() const = 0;

  // Rebuilds a loss by its archive's "type" word; `computations` maps every
  // computation name of the model being read to its rebuilt computation.
  static std::shared_ptr<Loss> fromArchive(const ar::Archive& archive,
                                           const ComputationsByName& computations);

  // The readers `fromArchive` chooses from, made on first use.
  static ArchiveReaders& archiveReaders();

  // The first step of every loss reader.
  static void assertLossType(const ar::Archive& archive, const std::string& expected_type);

  // The loss's share of a legacy binary body: nothing.
  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using LossPtr = std::shared_ptr<Loss>;

}  // namespace kestrin::vorn
