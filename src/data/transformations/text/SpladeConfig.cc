/*
 * Keeps a Splade configuration as a small tree of settings and rebuilds the model and tokenizer
 * from it. Saving writes the two paths and the options but neither loaded object. Loading parses
 * the tree into Settings and hands them to the same constructor a new configuration uses, so both
 * files are read again and must still be found at their stored paths.
 */
#include "data/transformations/text/SpladeConfig.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"

namespace kestrin::data {

namespace {

constexpr uint32_t kDefaultStrongSampleOverride = 7;

// An unset override is written as a flag, since an absent key means the
// default of the older form.
constexpr const char* kNoOverrideKey = "no_strong_sample_override";

}  // namespace

ar::ArchivePtr SpladeConfig::Settings::toArchive() const {
  auto map = ar::Map::make();
  map->set("model_checkpoint", ar::str(model_checkpoint));
  map->set("tokenizer_vocab", ar::str(tokenizer_vocab));
  if (n_augmented_tokens) {
    map->set("n_augmented_tokens", ar::u64(*n_augmented_tokens));
  }
  // An unset option is left out of the tree, and its missing key is what marks it as unset.
  if (augmentation_frac) {
    map->set("augmentation_frac", ar::f32(*augmentation_frac));
  }
  map->set("batch_size", ar::u64(batch_size));
  map->set("lowercase", ar::boolean(lowercase));
  map->set("filter_tokens", ar::boolean(filter_tokens));
  if (strong_sample_override) {
    map->set("strong_sample_override", ar::u64(*strong_sample_override));
  } else {
    map->set(kNoOverrideKey, ar::boolean(true));
  }
  return map;
}

SpladeConfig::Settings SpladeConfig::Settings::fromArchive(const ar::Archive& archive) {
  Settings settings;
  settings.model_checkpoint = archive.getAs<std::string>("model_checkpoint");
  settings.tokenizer_vocab = archive.getAs<std::string>("tokenizer_vocab");
  // Assigned whether or not the key is there, so an unset count replaces the member default of 100
  // instead of falling back to it.
  settings.n_augmented_tokens = archive.getOpt<uint64_t>("n_augmented_tokens");
  settings.augmentation_frac = archive.getOpt<float>("augmentation_frac");
  settings.batch_size = archive.getAs<uint64_t>("batch_size");
  settings.lowercase = archive.getAs<bool>("lowercase");
  settings.filter_tokens = archive.getOr<bool>("filter_tokens", true);
  // The flag is tested first, so it wins over a value if a tree holds both.
  if (archive.getOr<bool>(kNoOverrideKey, false)) {
    settings.strong_sample_override = std::nullopt;
  } else {
    uint64_t value =
        archive.getOr<uint64_t>("strong_sample_override", kDefaultStrongSampleOverride);
    // Has to come before the cast, which would turn 4294967296 into 0.
    if (value > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Corrupt archive: strong_sample_override out of range.");
    }
    settings.strong_sample_override = static_cast<uint32_t>(value);
  }
  return settings;
}

// The model and tokenizer are built from _settings, not from the moved-from parameter. This relies
// on _settings being declared first in the class.
SpladeConfig::SpladeConfig(Settings settings)
    : _settings(std::move(settings)),
      _model(vorn::Model::load(_settings.model_checkpoint)),
      _tokenizer(
          dataset::WordpieceTokenizer::make(_settings.tokenizer_vocab, _settings.lowercase)) {}

// Settings is filled by position, so this list must follow the order of its fields. Swapping two
// of the same type, such as filter_tokens and lowercase, would still compile.
SpladeConfig::SpladeConfig(std::string model_checkpoint, std::string tokenizer_vocab,
                           std::optional<uint64_t> n_augmented_tokens,
                           std::optional<float> augmentation_frac, bool filter_tokens,
                           uint64_t batch_size, bool lowercase,
                           std::optional<uint32_t> strong_sample_override)
    : SpladeConfig(Settings{std::move(model_checkpoint), std::move(tokenizer_vocab),
                            n_augmented_tokens, augmentation_frac, filter_tokens, batch_size,
                            lowercase, strong_sample_override}) {}

void SpladeConfig::save(std::ostream& output) const {
  ar::serialize(_settings.toArchive(), output);
}

std::shared_ptr<SpladeConfig> SpladeConfig::load(std::istream& input) {
  return std::make_shared<SpladeConfig>(Settings::fromArchive(*ar::deserialize(input)));
}

}  // namespace kestrin::data
