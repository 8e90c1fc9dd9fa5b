#include "archive/BinaryArchives.h"

#include "dataset/featurizers/TextGenerationFeaturizer.h"

#include <cereal/types/base_class.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "dataset/TokenHashing.h"
#include "engine/train/DatasetConversion.h"
#include "utils/Ascii.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/Utf8Escape.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"
#include "vector/VornBatch.h"

namespace kestrin::dataset {

namespace {

using Json = nlohmann::json;

// Prompt, long, mid and short context.
constexpr uint64_t kInferenceViews = 4;

VornVector onesVector(const std::vector<uint32_t>& ids) {
  return VornVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
}

VornVector promptVector(const std::vector<uint32_t>& prompt) {
  return prompt.empty() ? VornVector::singleElementSparseVector(0, 1.0F) : onesVector(prompt);
}

// A field that is present must be a string.
std::optional<std::string> stringField(const Json& object, const std::string& name) {
  auto field = object.find(name);
  if (field == object.end()) {
    return std::nullopt;
  }
  if (!field->is_string()) {
    throw std::invalid_argument("Expected field '" + name + "' to be a string.");
  }
  return field->get<std::string>();
}

// Every short context is that many slots, whatever its tokens: each of the
// `rows` made at once keeps its ids and ones, and the row being made also
// holds its slot and value arrays until they are copied.
void checkShortContexts(uint32_t length, bool include_position, uint64_t rows) {
  const uint64_t entries = uint64_t{length} + (include_position ? 1 : 0);
  util::checkedArrayBytes({rows + 1, entries}, 2 * sizeof(uint32_t), "short_context_length");
}

}  // namespace

TextGenerationFeaturizer::TextGenerationFeaturizer(uint32_t long_context_length,
                                                   uint32_t mid_context_length,
                                                   uint32_t short_context_length,
                                                   uint32_t vocab_size, bool include_position,
                                                   bool featurize_in_chunks)
    : _long_context_length(long_context_length),
      _mid_context_length(mid_context_length),
      _short_context_length(short_context_length),
      _vocab_size(vocab_size),
      _include_position(include_position),
      _featurize_in_chunks(featurize_in_chunks) {
  checkShortContexts(short_context_length, include_position, 1);
}

std::vector<std::vector<VornVector>> TextGenerationFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  std::vector<std::vector<Sample>> samples(lines.size());
  parallel::forEach(lines.size(), [&](size_t i) { samples[i] = featurizeLine(lines[i]); });

  std::vector<std::vector<VornVector>> outputs(numDatasets());
  for (auto& line_samples : samples) {
    for (auto& sample : line_samples) {
      for (size_t k = 0; k < outputs.size(); k++) {
        outputs[k].push_back(std::move(sample[k]));
      }
    }
  }
  return outputs;
}

std::vector<uint32_t> TextGenerationFeaturizer::getDimensions() {
  throw std::runtime_error("getDimensions is not supported for TextGenerationFeaturizer.");
}

std::vector<TextGenerationFeaturizer::Sample> TextGenerationFeaturizer::featurizeLine(
    const std::string& line) const {
  const Json object = Json::parse(line);
  if (!object.is_object()) {
    throw std::invalid_argument("Expected line to be a json object.");
  }
  if (!object.contains("target")) {
    throw std::invalid_argument("Expected field 'target' in json object'");
  }
  std::vector<uint32_t> tokens = parseTokenIds(*stringField(object, "target"));
  size_t start = 0;
  if (!_featurize_in_chunks) {
    if (auto context = stringField(object, "context")) {
      std::vector<uint32_t> joined = parseTokenIds(*context);
      start = joined.size();
      joined.insert(joined.end(), tokens.begin(), tokens.end());
      tokens = std::move(joined);
    }
  }
  auto prompt_text = stringField(object, "prompt");
  const VornVector prompt =
      promptVector(prompt_text ? parseTokenIds(*prompt_text) : std::vector<uint32_t>{});

  std::vector<Sample> samples;
  if (_featurize_in_chunks) {
    const size_t chunk_length = static_cast<size_t>(_long_context_length) + 1;
    for (size_t chunk_start = 0; chunk_start < tokens.size(); chunk_start += chunk_length) {
      const size_t chunk_end = std::min(tokens.size(), chunk_start + chunk_length);
      appendSamples(samples, prompt, tokens, chunk_start + 1, chunk_end, chunk_start);
    }
  } else {
    appendSamples(samples, prompt, tokens, std::max<size_t>(start, 1), tokens.size(), 0);
  }
  return samples;
}

void TextGenerationFeaturizer::appendSamples(std::vector<Sample>& samples, const VornVector& prompt,
                                             const std::vector<uint32_t>& tokens, size_t first,
                                             size_t last, size_t window_start) const {
  for (size_t p = first; p < last; p++) {
    Sample sample;
    sample.push_back(VornVector::copy(prompt));
    sample.push_back(longContext(tokens, p, window_start));
    sample.push_back(midContext(tokens, p, window_start));
    sample.push_back(shortContext(tokens, p, window_start));
    sample.push_back(VornVector::singleElementSparseVector(tokens[p], 1.0F));
    samples.push_back(std::move(sample));
  }
}

VornVector TextGenerationFeaturizer::longContext(const std::vector<uint32_t>& tokens, size_t p,
                                                 size_t s) const {
  const size_t k = std::min<size_t>(_long_context_length, p - s);
  return onesVector(std::vector<uint32_t>(tokens.begin() + (p - k), tokens.begin() + p));
}

VornVector TextGenerationFeaturizer::midContext(const std::vector<uint32_t>& tokens, size_t p,
                                                size_t s) const {
  const size_t k = std::min<size_t>(_mid_context_length, p - s);
  return onesVector(
      offsetPairgrams(tokens.data() + (p - k), static_cast<uint32_t>(k), _vocab_size));
}

VornVector TextGenerationFeaturizer::shortContext(const std::vector<uint32_t>& tokens, size_t p,
                                                  size_t s) const {
  const size_t d = p - s;
  const size_t c = _short_context_length;
  const size_t k = std::min(c, d);
  std::vector<uint32_t> slots(c + (_include_position ? 1 : 0), 0);
  std::copy(tokens.begin() + (p - k), tokens.begin() + p, slots.begin() + (c - k));
  if (_include_position) {
    slots[c] = static_cast<uint32_t>(d) + _vocab_size;
  }
  return onesVector(slots);
}

std::vector<VornVector> TextGenerationFeaturizer::featurizeInferenceSample(
    const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& tokens) const {
  const size_t n = tokens.size();
  std::vector<VornVector> vectors;
  vectors.push_back(promptVector(prompt));
  vectors.push_back(longContext(tokens, n, 0));
  vectors.push_back(midContext(tokens, n, 0));
  vectors.push_back(shortContext(tokens, n, 0));
  return vectors;
}

void TextGenerationFeaturizer::checkInferenceBatchFits(uint64_t rows) const {
  checkShortContexts(_short_context_length, _include_position, rows);
}

uint64_t TextGenerationFeaturizer::inferenceBytesPerRow(size_t prompt_length, size_t length) const {
  const uint64_t long_ids = std::min<uint64_t>(_long_context_length, length);
  const uint64_t mid_tokens = std::min<uint64_t>(_mid_context_length, length);
  const uint64_t mid_ids = mid_tokens == 0 ? 0 : mid_tokens + mid_tokens * (mid_tokens - 1) / 2;
  const uint64_t short_ids = uint64_t{_short_context_length} + (_include_position ? 1 : 0);
  const uint64_t ids = std::max<uint64_t>(prompt_length, 1) + long_ids + mid_ids + short_ids;
  // Pair ids of a mid context no sequence could have: more than any machine.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(ids, 2 * sizeof(uint32_t), &bytes) ||
      __builtin_add_overflow(bytes, kInferenceViews * sizeof(VornVector), &bytes)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return bytes;
}

std::vector<vorn::TensorPtr> TextGenerationFeaturizer::featurizeInferenceBatch(
    const std::vector<uint32_t>& prompt, const std::vector<std::vector<uint32_t>>& tokens,
    const std::vector<uint32_t>& dims) const {
  const VornVector prompt_vector = promptVector(prompt);
  std::vector<VornVector> prompts;
  std::vector<VornVector> longs;
  std::vector<VornVector> mids;
  std::vector<VornVector> shorts;
  for (const auto& sequence : tokens) {
    const size_t n = sequence.size();
    longs.push_back(longContext(sequence, n, 0));
    mids.push_back(midContext(sequence, n, 0));
    shorts.push_back(shortContext(sequence, n, 0));
    prompts.push_back(VornVector::copy(prompt_vector));
  }
  std::vector<VornBatch> batches;
  if (dims.size() > 3) {
    batches.emplace_back(std::move(prompts));
  }
  batches.emplace_back(std::move(longs));
  batches.emplace_back(std::move(mids));
  batches.emplace_back(std::move(shorts));
  return vorn::convertBatch(std::move(batches), dims);
}

std::vector<uint32_t> TextGenerationFeaturizer::parseTokenIds(const std::string& text) {
  const char* cursor = text.c_str();
  const char* const text_end = cursor + text.size();
  std::vector<uint32_t> ids;
  while (true) {
    while (cursor < text_end && ascii::isSpace(*cursor)) {
      cursor++;
    }
    if (cursor == text_end) {
      return ids;
    }
    const char* end = nullptr;
    const uint64_t id = util::parseUnsignedPrefix(cursor, end);
    if (end == cursor || (end < text_end && !ascii::isSpace(*end))) {
      throw std::invalid_argument("Invalid token id text '" + util::escapeInvalidUtf8(text) + "'.");
    }
    ids.push_back(static_cast<uint32_t>(id));
    cursor = end;
  }
}

void TextGenerationFeaturizer::save(const std::string& path) const {
  util::writeFile(path, "text generation featurizer",
                  [this](std::ostream& output) { save(output); });
}

void TextGenerationFeaturizer::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

std::shared_ptr<TextGenerationFeaturizer> TextGenerationFeaturizer::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return load(input);
}

std::shared_ptr<TextGenerationFeaturizer> TextGenerationFeaturizer::load(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  std::shared_ptr<TextGenerationFeaturizer> featurizer(new TextGenerationFeaturizer());
  archive(*featurizer);
  return featurizer;
}

template <ar::OutputArchive Archive>
void TextGenerationFeaturizer::save(Archive& archive) const {
  archive(cereal::base_class<Featurizer>(this), _long_context_length, _mid_context_length,
          _short_context_length, _vocab_size, _include_position, _featurize_in_chunks);
}

template <ar::InputArchive Archive>
void TextGenerationFeaturizer::load(Archive& archive) {
  archive(cereal::base_class<Featurizer>(this), _long_context_length, _mid_context_length,
          _short_context_length, _vocab_size, _include_position, _featurize_in_chunks);
  checkShortContexts(_short_context_length, _include_position, 1);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(TextGenerationFeaturizer)

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::TextGenerationFeaturizer,
                               "kestrin::dataset::TextGenerationFeaturizer")
