/*
 * Reads a MACH backend from its older archive form, and gathers its parts into a record for
 * conversion to another form. Loading fills local variables, checks them against each other and
 * only then moves them into the members, so a failed load leaves the object unchanged. Saving in
 * this form is refused. The archive header comes first because cereal's type registration at the
 * end binds to the archives included before it.
 */
#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "automl/pax/LegacyFraming.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "dataset/blocks/TabularHashFeatures.h"
#include "dataset/blocks/TextBlock.h"
#include "engine/LegacySave.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "mach/OutputSampling.h"

namespace kestrin::automl::pax {

namespace {

// The class version of the older binary body.
constexpr uint32_t kBinaryVersion = 5;

// Input, bucket labels, label ids.
constexpr size_t kConvertibleBlockGroups = 3;
// The text block, then the tabular hash features.
constexpr size_t kConvertibleInputBlocks = 2;

}  // namespace

// The index belongs to the label block, so it is replaced there. The sampling update must follow,
// since it would otherwise still reflect the previous index.
void PAXMachClassifier::setIndex(const dataset::mach::MachIndexPtr& index) {
  _mach_label_block->setIndex(index);
  updateSamplingStrategy();
}

// Accepts one exact featurizer layout and throws for anything else, so a record that is returned
// has all the parts checked here. A model without a single text input column is refused too,
// through textColumnName.
MachConversionRecord PAXMachClassifier::conversionRecord() const {
  const std::vector<dataset::BlockGroup>& groups =
      _dataset_factory->trainingFeaturizer()->blockGroups();
  // The empty case is handled apart because front() on an empty vector is undefined.
  const size_t first_group_blocks = groups.empty() ? 0 : groups.front().blocks().size();
  // Both counts must match: 3 groups with 1 block in the first are refused, and the two numbers
  // are printed before the exception.
  if (groups.size() != kConvertibleBlockGroups || first_group_blocks != kConvertibleInputBlocks) {
    std::cerr << "n block lists: " << groups.size() << std::endl;
    std::cerr << "blocks in first list: " << first_group_blocks << std::endl;
    throw std::invalid_argument("Unexpected number of blocks in featurizer.");
  }
  const dataset::BlockGroup& input = groups.front();
  // The range is optional and is dereferenced for the record below.
  if (!input.hashRange()) {
    throw std::invalid_argument("Invalid parameterization of featurization for conversion.");
  }
  const dataset::BlockPtr& second = input.blocks()[1];
  // typeid compares the exact dynamic type, so a class derived from TabularHashFeatures is
  // refused. The cast for the text block below does accept derived classes.
  if (typeid(*second) != typeid(dataset::TabularHashFeatures)) {
    throw std::invalid_argument("Invalid combinations of blocks.");
  }
  auto text_block = std::dynamic_pointer_cast<dataset::TextBlock>(input.blocks()[0]);
  if (!text_block) {
    throw std::invalid_argument("Cannot convert non text based models.");
  }

  MachConversionRecord record;
  record.classifier = _classifier;
  record.text_block = std::move(text_block);
  record.feature_hash_range = *input.hashRange();
  record.mach_index = machIndex();
  record.text_column = textColumnName();
  record.label_column = _mach_label_block->column().name();
  record.label_delimiter = _mach_label_block->delimiter();
  record.csv_delimiter = _dataset_factory->options().delimiter;
  record.default_top_k_to_return = _default_top_k_to_return;
  record.num_buckets_to_eval = _num_buckets_to_eval;
  record.mach_sampling_threshold = _mach_sampling_threshold;
  record.rlhf_sampler = _rlhf_sampler;
  return record;
}

// Cereal's polymorphic registration instantiates saving as well as loading, so this must exist
// even though it only refuses.
template <class Archive>
void PAXMachClassifier::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

template <class Archive>
void PAXMachClassifier::load(Archive& archive, uint32_t version) {
  legacyBackendFraming(archive, version, "PAX_MACH_CLASSIFIER", kBinaryVersion);
  utils::ClassifierPtr classifier;
  std::shared_ptr<dataset::mach::MachBlock> mach_label_block;
  TabularDatasetFactoryPtr dataset_factory;
  TabularDatasetFactoryPtr pre_hashed_dataset_factory;
  uint32_t default_top_k_to_return = 0;
  uint32_t num_buckets_to_eval = 0;
  float mach_sampling_threshold = 0;
  // cereal's optional: 1 when absent, 0 when the sampler follows.
  uint8_t sampler_absent = 1;
  // The order of the arguments is the order of the fields in the archive, so none may be moved,
  // added or dropped. The sampler, if there is one, starts right after the flag.
  archive(classifier, mach_label_block, dataset_factory, pre_hashed_dataset_factory,
          default_top_k_to_return, num_buckets_to_eval, mach_sampling_threshold, sampler_absent);
  // Cereal restores a saved null pointer without complaint, so missing parts have to be caught
  // here, before the dimension check dereferences them.
  if (!classifier || !mach_label_block || !mach_label_block->index() || !dataset_factory ||
      !pre_hashed_dataset_factory) {
    throw std::runtime_error("Corrupt archive: an older MACH backend lacks one of its parts.");
  }
  std::optional<RLHFSampler> sampler;
  if (sampler_absent == 0) {
    // The sampler's vectors have only the checked native binary form.
    if constexpr (std::is_same_v<Archive, ar::BinaryInputArchive>) {
      sampler.emplace(RLHFSampler::load(archive));
    } else {
      throw std::runtime_error(
          "An older MACH backend's sampler is read from binary archives only.");
    }
  }

  // Each output neuron scores one bucket, so the two sizes must agree. An index of 1000 buckets
  // with an output layer of 2000 would leave neurons that stand for no bucket.
  const uint32_t num_buckets = mach_label_block->index()->numBuckets();
  const uint32_t output_dim = mach::outputLayer(*classifier->model())->dim();
  if (num_buckets != output_dim) {
    throw std::runtime_error("The MACH index has " + std::to_string(num_buckets) +
                             " buckets but the model's output layer has dimension " +
                             std::to_string(output_dim) + ".");
  }
  // Everything has been read and checked by now; from here on there are only assignments.
  _classifier = std::move(classifier);
  _mach_label_block = std::move(mach_label_block);
  _dataset_factory = std::move(dataset_factory);
  _pre_hashed_dataset_factory = std::move(pre_hashed_dataset_factory);
  _default_top_k_to_return = default_top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
  _mach_sampling_threshold = mach_sampling_threshold;
  _rlhf_sampler = std::move(sampler);
}

}  // namespace kestrin::automl::pax

// Archives identify the type by the registered name, so it must stay the same even if the class is
// renamed or moved, or existing archives no longer load.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXMachClassifier, kestrin::automl::pax::kBinaryVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXMachClassifier,
                               "kestrin::automl::pax::PAXMachClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXMachClassifier)
