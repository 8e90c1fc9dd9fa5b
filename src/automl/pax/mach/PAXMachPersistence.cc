/*
 * Saves, restores and converts the MACH backend. toArchive and fromArchive are a pair around a
 * tree of named values, upgrade assembles a backend from the parts of an older one, and the cereal
 * load reads the older binary body. These three ways in end alike: the members are filled, the
 * index's bucket count is compared with the output layer's dimension, and updateSamplingStrategy
 * runs last, once classifier and index are both in place. setIndex keeps to the same order when a
 * caller swaps the index later.
 */
#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/ModelInputFit.h"
#include "automl/pax/mach/PAXMach.h"
#include "data/OutputColumns.h"
#include "data/transformations/text/TextCompat.h"
#include "engine/LegacySave.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "mach/OutputSampling.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// The class version of the older binary body.
constexpr uint32_t kPAXMachPersistenceBinaryVersion = 5;

}  // namespace

ar::ArchivePtr PAXMach::toArchive(bool with_optimizer) const {
  // The backend's keys go into the classifier's own map instead of a nested one, which is why
  // fromArchive hands the same archive to Classifier::fromArchive and then reads its own keys from
  // it. The cast relies on the classifier's archive being an ar::Map.
  auto map = std::dynamic_pointer_cast<ar::Map>(_classifier->toArchive(with_optimizer));
  map->set("type", ar::str("pax_mach"));
  map->set("featurizer", _featurizer->toArchive());
  map->set("default_top_k_to_return", ar::u64(_default_top_k_to_return));
  map->set("num_buckets_to_eval", ar::u64(_num_buckets_to_eval));
  map->set("mach_sampling_threshold", ar::f32(_mach_sampling_threshold));
  // The key is written only when a store exists; fromArchive takes its absence to mean a backend
  // without balancing samples.
  if (_balancing_samples) {
    map->set("balancing_samples", _balancing_samples->toArchive());
  }
  return map;
}

std::unique_ptr<PAXMach> PAXMach::fromArchive(const ar::Archive& archive) {
  std::unique_ptr<PAXMach> backend(new PAXMach());
  backend->_classifier = utils::Classifier::fromArchive(archive);
  backend->_featurizer = MachFeaturizer::fromArchive(*archive.get("featurizer"));
  // Written from 32-bit members, so a wider value is cut as the older
  // readers cut it.
  backend->_default_top_k_to_return =
      static_cast<uint32_t>(archive.getAs<uint64_t>("default_top_k_to_return"));
  backend->_num_buckets_to_eval =
      static_cast<uint32_t>(archive.getAs<uint64_t>("num_buckets_to_eval"));
  backend->_mach_sampling_threshold = archive.getAs<float>("mach_sampling_threshold");
  if (archive.contains("balancing_samples")) {
    backend->_balancing_samples.emplace(*archive.get("balancing_samples"));
  }
  // A mismatch throws while the backend is still local, so the caller never receives an index and
  // a model that disagree.
  backend->checkIndexFitsModel();
  checkFeaturizerFitsModel(*backend->_featurizer, *backend->_classifier->model());
  // The output layer's MACH index is saved as no index; the switch puts it
  // back where the layer sampled through it, so that sparse predictions
  // survive the round trip.
  backend->updateSamplingStrategy();
  return backend;
}

std::unique_ptr<PAXMach> PAXMach::upgrade(const MachConversionRecord& record) {
  util::requireNonNull(record.classifier, "The conversion record holds no classifier.");
  util::requireNonNull(record.text_block, "The conversion record holds no text block.");
  util::requireNonNull(record.mach_index, "The conversion record holds no MACH index.");

  std::unique_ptr<PAXMach> backend(new PAXMach());
  // The pointer is copied, not the model: the backend and the record share one classifier, and
  // training through either changes both.
  backend->_classifier = record.classifier;
  backend->_default_top_k_to_return = record.default_top_k_to_return;
  backend->_num_buckets_to_eval = record.num_buckets_to_eval;
  backend->_mach_sampling_threshold = record.mach_sampling_threshold;

  // Reproduces the older text block's features, so the model sees the
  // inputs it was trained on.
  const dataset::TextBlock& block = *record.text_block;
  auto input_transform = std::make_shared<data::TextCompat>(
      record.text_column, kFeaturizedInputIndices, kFeaturizedInputValues, block.tokenizer(),
      block.encoder(), block.lowercase(), block.featureDim(), record.feature_hash_range);
  backend->_featurizer = std::make_shared<MachFeaturizer>(
      std::move(input_transform),
      std::vector{data::OutputColumns(kFeaturizedInputIndices, kFeaturizedInputValues)},
      record.text_column, record.label_column, record.mach_index, record.csv_delimiter,
      record.label_delimiter, data::ValueFillType::Ones);

  // The sampler is optional, unlike the three parts checked at the top. Converting it has to wait
  // for the featurizer, because the bucket count comes from machIndex() and the record's index
  // reaches the backend only through the featurizer.
  if (record.rlhf_sampler) {
    const std::vector<uint32_t> input_dims = backend->_classifier->model()->inputDims();
    // Calling front() on an empty vector is undefined behaviour, so a model without inputs ends in
    // an exception instead.
    if (input_dims.empty()) {
      throw std::out_of_range("vector");
    }
    backend->_balancing_samples.emplace(kFeaturizedInputIndices, kFeaturizedInputValues,
                                        kMachLabelsColumn, kMachDocIdsColumn, input_dims.front(),
                                        backend->machIndex()->numBuckets(), *record.rlhf_sampler);
  }
  backend->checkIndexFitsModel();
  backend->updateSamplingStrategy();
  return backend;
}

dataset::mach::MachIndexPtr PAXMach::getIndex() const { return machIndex(); }

void PAXMach::setIndex(const dataset::mach::MachIndexPtr& index) {
  if (!index) {
    throw std::invalid_argument("Cannot set an empty MachIndex.");
  }
  const uint32_t num_buckets = machIndex()->numBuckets();
  // The output layer cannot change size here, so only an index with the current bucket count is
  // accepted: with 5000 buckets in use, one of 4000 is refused and the old index stays.
  if (index->numBuckets() != num_buckets) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(num_buckets) +
        " but provided an index with range = " + std::to_string(index->numBuckets()) + ".");
  }
  // The featurizer's state takes the new index first; the strategy update after it must see that
  // index, not the one being replaced.
  _featurizer->state()->setMachIndex(index);
  updateSamplingStrategy();
}

// Buckets and output neurons correspond one to one, so the counts must be equal. An index of 5000
// buckets over an output layer of dimension 4000 throws, since buckets 4000 to 4999 would have no
// neuron.
void PAXMach::checkIndexFitsModel() const {
  const uint32_t num_buckets = machIndex()->numBuckets();
  const uint32_t output_dim = mach::outputLayer(*_classifier->model())->dim();
  if (num_buckets != output_dim) {
    throw std::runtime_error("The MACH index has " + std::to_string(num_buckets) +
                             " buckets but the model's output layer has dimension " +
                             std::to_string(output_dim) + ".");
  }
}

template <class Archive>
void PAXMach::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

template <class Archive>
void PAXMach::load(Archive& archive, uint32_t version) {
  legacyBackendFraming(archive, version, "PAX_MACH", kPAXMachPersistenceBinaryVersion);
  // The fields are read into locals, in the order in which the older body holds them. A record
  // without a model or featurizer therefore throws before a member is touched.
  utils::ClassifierPtr classifier;
  MachFeaturizerPtr featurizer;
  uint32_t default_top_k_to_return = 0;
  uint32_t num_buckets_to_eval = 0;
  float mach_sampling_threshold = 0;
  // cereal's optional: 1 when absent, 0 when the store follows.
  uint8_t store_absent = 1;
  archive(classifier, featurizer, default_top_k_to_return, num_buckets_to_eval,
          mach_sampling_threshold, store_absent);
  if (!classifier || !featurizer) {
    throw std::runtime_error("Corrupt archive: a MACH backend lacks its model or featurizer.");
  }
  if (store_absent == 0) {
    _balancing_samples.emplace(BalancingSamples::load(archive));
  }
  _classifier = std::move(classifier);
  _featurizer = std::move(featurizer);
  _default_top_k_to_return = default_top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
  _mach_sampling_threshold = mach_sampling_threshold;
  checkIndexFitsModel();
  checkFeaturizerFitsModel(*_featurizer, *_classifier->model());
  updateSamplingStrategy();
}

}  // namespace kestrin::automl::pax

// cereal finds the type behind a PAXBackend pointer by the registered name, so the string has to
// stay as it is for older archives to load, even if the class is renamed. Registration covers the
// archive types whose headers come before it, hence the archive include at the top.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXMach,
                     kestrin::automl::pax::kPAXMachPersistenceBinaryVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXMach, "kestrin::automl::pax::PAXMach")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXMach)
