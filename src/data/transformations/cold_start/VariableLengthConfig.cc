/*
 * Stores, checks and reloads the settings of the variable-length augmentation. Construction fills
 * the fields and then runs validate, which covers lengths, probabilities, length order and slice
 * count. Saving and loading pass through one shared field list, so the two cannot drift apart.
 * Loading starts from a default object, overwrites its fields from the stream and repeats the
 * checks except those on probabilities. The slice check borrows the byte count of
 * VariableLengthColdStart, so the two classes depend on each other here.
 */
#include "data/transformations/cold_start/VariableLengthConfig.h"

#include <cereal/types/optional.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "data/transformations/cold_start/ParameterChecks.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

// Config is const when saving and mutable when loading.
template <class Archive, class Config>
void archiveFields(Archive& archive, Config& config) {
  // The order of this list is the stored format: the bytes carry no field names, so moving, adding
  // or dropping an entry makes earlier saved settings load into the wrong fields.
  archive(config.covering_min_length, config.covering_max_length, config.max_covering_samples,
          config.slice_min_length, config.slice_max_length, config.num_slices, config.add_whole_doc,
          config.prefilter_punctuation, config.strong_sample_num_words, config.strong_to_weak_ratio,
          config.stopword_removal_probability, config.stopword_insertion_probability,
          config.word_removal_probability, config.word_perturbation_probability,
          config.chars_replace_with_space, config.chars_deleted, config.chars_duplicated,
          config.chars_replace_with_adjacents);
}

}  // namespace

VariableLengthConfig::VariableLengthConfig(
    uint64_t covering_min_length, uint64_t covering_max_length,
    std::optional<uint32_t> max_covering_samples, uint64_t slice_min_length,
    std::optional<uint64_t> slice_max_length, uint32_t num_slices, bool add_whole_doc,
    bool prefilter_punctuation, uint32_t strong_sample_num_words,
    std::optional<uint32_t> strong_to_weak_ratio, float stopword_removal_probability,
    float stopword_insertion_probability, float word_removal_probability,
    float word_perturbation_probability, uint64_t chars_replace_with_space, uint64_t chars_deleted,
    uint64_t chars_duplicated, uint64_t chars_replace_with_adjacents)
    : covering_min_length(covering_min_length),
      covering_max_length(covering_max_length),
      max_covering_samples(max_covering_samples),
      slice_min_length(slice_min_length),
      slice_max_length(slice_max_length),
      num_slices(num_slices),
      add_whole_doc(add_whole_doc),
      prefilter_punctuation(prefilter_punctuation),
      strong_sample_num_words(strong_sample_num_words),
      strong_to_weak_ratio(strong_to_weak_ratio),
      stopword_removal_probability(stopword_removal_probability),
      stopword_insertion_probability(stopword_insertion_probability),
      word_removal_probability(word_removal_probability),
      word_perturbation_probability(word_perturbation_probability),
      chars_replace_with_space(chars_replace_with_space),
      chars_deleted(chars_deleted),
      chars_duplicated(chars_duplicated),
      chars_replace_with_adjacents(chars_replace_with_adjacents) {
  // Runs after every member is set, since the checks read the members and not the parameters. The
  // default arguments must pass too, because loadFromStream builds its target with them.
  validate();
}

void VariableLengthConfig::saveToStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  // In this const method the object deduces Config as const, which selects the saving form of the
  // shared list.
  archiveFields(archive, *this);
}

// Loaded values are checked only where they would fault: a covering minimum
// of 0, for one, would never finish cutting a document, while any stored
// probability merely wins or loses its draws.
std::shared_ptr<VariableLengthConfig> VariableLengthConfig::loadFromStream(std::istream& input) {
  auto config = std::make_shared<VariableLengthConfig>();
  ar::BinaryInputArchive archive(input);
  archiveFields(archive, *config);
  config->checkLengths();
  // Order is compared only once the lengths are known to be nonzero, and the slice count is
  // weighed last, on settings that passed both.
  config->checkLengthOrder();
  config->checkSliceCount();
  return config;
}

void VariableLengthConfig::validate() const {
  checkLengths();
  checkProbability(stopword_removal_probability, "stopword_removal_probability");
  checkProbability(stopword_insertion_probability, "stopword_insertion_probability");
  checkProbability(word_removal_probability, "word_removal_probability");
  checkProbability(word_perturbation_probability, "word_perturbation_probability");
  checkLengthOrder();
  checkSliceCount();
}

void VariableLengthConfig::checkLengths() const {
  checkGreaterThanZero(covering_min_length, "covering_min_length");
  checkGreaterThanZero(covering_max_length, "covering_max_length");
  checkGreaterThanZero(slice_min_length, "slice_min_length");
  // An absent maximum means no limit, so only a given one is held to being above zero.
  if (slice_max_length) {
    checkGreaterThanZero(*slice_max_length, "slice_max_length");
  }
}

void VariableLengthConfig::checkLengthOrder() const {
  // Equal bounds pass: 5 and 5 is accepted, while a minimum of 5 with a maximum of 4 throws.
  if (covering_max_length < covering_min_length) {
    throw std::invalid_argument("covering_min_length must be <= covering_max_length.");
  }
  if (slice_max_length && *slice_max_length < slice_min_length) {
    throw std::invalid_argument("slice_min_length must be <= slice_max_length.");
  }
}

void VariableLengthConfig::checkSliceCount() const {
  // What the smallest document with slices takes: a weak text of one word.
  const auto bytes = VariableLengthColdStart::rowBytes(*this, {}, {"a"}, 0, 1);
  // Only the count without the ratio merge's strong samples is tested here, since the strong
  // phrase passed above is empty.
  util::checkedArrayBytes({bytes.working}, 1, "num_slices");
}

}  // namespace kestrin::data
