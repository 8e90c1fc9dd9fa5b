/*
 * Turns JSON lines of token ids into next-token training samples, and token lists into the input
 * tensors of an inference batch. Training reads all lines first, adds up what their samples would
 * take, refuses a total that is too large, and then builds the samples in parallel and regroups
 * them into one list per view. The same position walk drives the estimate, the sample count and
 * the building, so a change to the walk or to a view's size has to reach all three. Both uses
 * share the view builders: a window ends just before position p, and inference sets p one past the
 * last token.
 */
#include "archive/BinaryArchives.h"

#include "dataset/featurizers/TextGenerationFeaturizer.h"

#include <omp.h>
#include <cereal/types/base_class.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// Prompt, long, mid and short context; with the label, a training sample.
constexpr uint64_t kInferenceViews = 4;
// Has to agree with numDatasets() and with the vectors lineSamples pushes, since samplesBytes
// sizes both the sample lists and the output lists with it.
constexpr uint64_t kSampleVectors = 5;
// What a shared pointer's control block takes beside its object.
constexpr uint64_t kSharedControlBytes = 32;
// Reading a line: see samplesBytes.
constexpr uint64_t kReadBytesPerLineByte = 8;
// Charged once per reading thread whatever the line's length, on top of the share that grows with
// the line.
constexpr uint64_t kJsonObjectBytes = 512;

// A sparse vector of `count` ids, each with activation 1, as the vectors it
// keeps: made in place, where building the id and value lists first and
// copying them would hold every view twice over while it is made.
VornVector onesVector(const uint32_t* ids, uint64_t count) {
  // The vector's length is 32 bits wide, so the cast below would cut a larger count. Pair-grams
  // get there quickly: by midIds, 92682 tokens make 4295022903 ids.
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Cannot make a vector of " + std::to_string(count) +
                                " entries: the limit is 4294967295.");
  }
  VornVector vector(static_cast<uint32_t>(count), /* is_dense= */ false,
                    /* has_gradient= */ false);
  // With null ids the index slots are left unset, and the caller must fill every one of them, as
  // shortContext does.
  if (ids != nullptr) {
    std::copy_n(ids, count, vector.active_neurons);
  }
  std::fill_n(vector.activations, count, 1.0F);
  return vector;
}

// A missing or empty prompt becomes the single id 0, so the prompt view has at least one entry.
// promptIds counts by the same rule and must change with it.
VornVector promptVector(const std::vector<uint32_t>& prompt) {
  return prompt.empty() ? VornVector::singleElementSparseVector(0, 1.0F)
                        : onesVector(prompt.data(), prompt.size());
}

// A vector of `ids` ids held by a container of vectors.
uint64_t vectorBytes(uint64_t ids) {
  // Each id costs eight bytes, four for the index and four for the activation, so 10 ids take 80
  // bytes plus the vector object.
  return util::saturatingAdd(util::saturatingMultiply(ids, sizeof(uint32_t) + sizeof(float)),
                             sizeof(VornVector));
}

uint64_t promptIds(uint64_t prompt_length) { return std::max<uint64_t>(prompt_length, 1); }

// offsetPairgrams holds the k tokens, then all of its ids, while the vector
// made from them is filled.
uint64_t pairgramBytes(uint64_t tokens, uint64_t ids) {
  // For 4 tokens and the 10 ids made from them this is 14 * 4 = 56 bytes.
  return util::saturatingMultiply(util::saturatingAdd(tokens, ids), sizeof(uint32_t));
}

// A field that is present must be a string.
std::optional<std::string> stringField(const Json& object, const std::string& name) {
  auto field = object.find(name);
  // Absence is not an error here; the caller decides whether the field is needed. A JSON null does
  // count as present and is refused below.
  if (field == object.end()) {
    return std::nullopt;
  }
  if (!field->is_string()) {
    throw std::invalid_argument("Expected field '" + name + "' to be a string.");
  }
  return field->get<std::string>();
}

}  // namespace

uint64_t FeatureBytes::total() const {
  return util::saturatingAdd(util::saturatingAdd(util::saturatingAdd(prompt, long_context),
                                                 util::saturatingAdd(mid_context, short_context)),
                             rest);
}

std::string FeatureBytes::sizedBy() const {
  // max_element returns the first of equal maxima, so this order settles ties: if short and long
  // take the same, short_context_length is named. The rest has no setting of its own and is left
  // out, though total() includes it.
  const std::pair<uint64_t, const char*> views[] = {{short_context, "short_context_length"},
                                                    {mid_context, "mid_context_length"},
                                                    {long_context, "long_context_length"},
                                                    {prompt, "prompt"}};
  return std::max_element(std::begin(views), std::end(views),
                          [](const auto& a, const auto& b) { return a.first < b.first; })
      ->second;
}

// Passes the total as the length of a one-dimensional array of one-byte elements, so the byte
// count itself is what gets checked.
void FeatureBytes::check() const { util::checkedArrayBytes({total()}, 1, sizedBy()); }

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
  // Reads the fields set above. Loading goes through the default constructor instead and therefore
  // makes this check itself.
  checkOneRowFits();
}

std::vector<std::vector<VornVector>> TextGenerationFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  // Sized up front so that each iteration writes its own slot, which needs no lock and keeps the
  // line order. The samples below are collected the same way.
  std::vector<LineTokens> read(lines.size());
  parallel::forEach(lines.size(), [&](size_t i) { read[i] = readLine(lines[i]); });
  // The estimate needs the ids of all lines, so this stands between the two parallel loops: after
  // the reading, before the first sample is allocated.
  samplesBytes(read).check();

  std::vector<std::vector<Sample>> samples(lines.size());
  parallel::forEach(lines.size(), [&](size_t i) { samples[i] = lineSamples(read[i]); });
  size_t total = 0;
  for (const auto& line_samples : samples) {
    total += line_samples.size();
  }
  // All the lists exist even when no line gives a sample. Reserving the exact total keeps
  // push_back from reallocating, which samplesBytes does not count.
  std::vector<std::vector<VornVector>> outputs(numDatasets());
  for (auto& output : outputs) {
    output.reserve(total);
  }
  for (auto& line_samples : samples) {
    for (auto& sample : line_samples) {
      for (size_t k = 0; k < outputs.size(); k++) {
        // The k-th vector of each sample goes to the k-th list, so index i refers to the same
        // sample in every list.
        outputs[k].push_back(std::move(sample[k]));
      }
    }
  }
  return outputs;
}

std::vector<uint32_t> TextGenerationFeaturizer::getDimensions() {
  // DatasetLoader::dimension passes this error on when its featurizer is of this type.
  throw std::runtime_error("getDimensions is not supported for TextGenerationFeaturizer.");
}

TextGenerationFeaturizer::LineTokens TextGenerationFeaturizer::readLine(
    const std::string& line) const {
  const Json object = Json::parse(line);
  if (!object.is_object()) {
    throw std::invalid_argument("Expected line to be a json object.");
  }
  if (!object.contains("target")) {
    throw std::invalid_argument("Expected field 'target' in json object'");
  }
  LineTokens read;
  read.text_bytes = line.size();
  // The check above makes sure the field exists, so the optional holds a value unless stringField
  // throws for a wrong type.
  read.tokens = parseTokenIds(*stringField(object, "target"));
  // When featurizing in chunks the context is not looked at, so even one that is not a string goes
  // unnoticed.
  if (!_featurize_in_chunks) {
    if (auto context = stringField(object, "context")) {
      std::vector<uint32_t> joined = parseTokenIds(*context);
      // Taken before the target is appended, so it marks the first target token. Context "5 6 7"
      // with target "8 9" gives tokens 5 6 7 8 9 and start 3, and positions 3 and 4 are predicted.
      read.start = joined.size();
      joined.insert(joined.end(), read.tokens.begin(), read.tokens.end());
      read.tokens = std::move(joined);
    }
  }
  if (auto prompt = stringField(object, "prompt")) {
    read.prompt = parseTokenIds(*prompt);
  }
  return read;
}

template <class Visit>
void TextGenerationFeaturizer::forEachPosition(const LineTokens& line, Visit&& visit) const {
  const size_t length = line.tokens.size();
  if (_featurize_in_chunks) {
    // One token more than the long context, so that a full chunk's last token is predicted from a
    // full long view. The cast comes before the addition so that the largest 32-bit length does
    // not wrap to a zero step where size_t is wider.
    const size_t chunk_length = static_cast<size_t>(_long_context_length) + 1;
    for (size_t chunk_start = 0; chunk_start < length; chunk_start += chunk_length) {
      const size_t chunk_end = std::min(length, chunk_start + chunk_length);
      // A chunk's first token has nothing before it in its window and is not predicted. With a
      // long context of 3, ten tokens split into 0-3, 4-7 and 8-9 and give positions 1, 2, 3, 5,
      // 6, 7 and 9; a last chunk of one token gives none.
      for (size_t p = chunk_start + 1; p < chunk_end; p++) {
        visit(p, chunk_start);
      }
    }
  } else {
    // Position 0 has no preceding token, so without a context prediction starts at 1. The window
    // still begins at 0, which lets context tokens feed the views without being predicted
    // themselves.
    for (size_t p = std::max<size_t>(line.start, 1); p < length; p++) {
      visit(p, 0);
    }
  }
}

FeatureBytes TextGenerationFeaturizer::samplesBytes(const std::vector<LineTokens>& lines) const {
  FeatureBytes bytes;
  uint64_t largest_pairgrams = 0;
  uint64_t longest_line = 0;
  // The lines read, their sample lists, and the five output lists.
  bytes.rest = util::saturatingAdd(
      util::saturatingMultiply(lines.size(), sizeof(LineTokens) + sizeof(std::vector<Sample>)),
      kSampleVectors * sizeof(std::vector<VornVector>));
  for (const LineTokens& line : lines) {
    longest_line = std::max<uint64_t>(longest_line, line.text_bytes);
    // The line's ids, and its prompt vector while its samples are made.
    bytes.rest = util::saturatingAdd(
        bytes.rest,
        util::saturatingMultiply(
            util::saturatingAdd(line.tokens.capacity(), line.prompt.capacity()), sizeof(uint32_t)));
    const uint64_t prompt_ids = promptIds(line.prompt.size());
    bytes.prompt = util::saturatingAdd(bytes.prompt, vectorBytes(prompt_ids));
    forEachPosition(line, [&](size_t p, size_t s) {
      // The same token count that midContext hands to offsetPairgrams.
      const uint64_t mid_tokens = std::min<uint64_t>(_mid_context_length, p - s);
      bytes.prompt = util::saturatingAdd(bytes.prompt, vectorBytes(prompt_ids));
      bytes.long_context = util::saturatingAdd(bytes.long_context, vectorBytes(longIds(p, s)));
      bytes.mid_context = util::saturatingAdd(bytes.mid_context, vectorBytes(midIds(p, s)));
      bytes.short_context = util::saturatingAdd(bytes.short_context, vectorBytes(shortIds()));
      // The label; the sample's five vectors in its own list and again in
      // the output lists, which keep the emptied samples until they return.
      bytes.rest = util::saturatingAdd(
          bytes.rest, vectorBytes(1) + sizeof(Sample) + kSampleVectors * sizeof(VornVector));
      // Pair ids live only while one mid vector is filled, so the largest set is kept here and
      // later charged once per thread instead of being summed.
      largest_pairgrams = std::max(largest_pairgrams, pairgramBytes(mid_tokens, midIds(p, s)));
    });
  }
  // No more threads than lines can be busy at once. Without lines this is 0 and both per-thread
  // amounts vanish.
  const uint64_t threads = std::min<uint64_t>(std::max(1, omp_get_max_threads()), lines.size());
  // Charged to the mid view, so that sizedBy can name mid_context_length when the pair ids are
  // what makes the batch too large.
  bytes.mid_context =
      util::saturatingAdd(bytes.mid_context, util::saturatingMultiply(threads, largest_pairgrams));
  // The parsed object holds the fields' texts and one of them is copied out,
  // while the ids read from it grow by doubling: at most eight bytes for
  // each byte of the line.
  bytes.rest = util::saturatingAdd(
      bytes.rest, util::saturatingMultiply(
                      threads, util::saturatingAdd(
                                   util::saturatingMultiply(longest_line, kReadBytesPerLineByte),
                                   kJsonObjectBytes)));
  return bytes;
}

std::vector<TextGenerationFeaturizer::Sample> TextGenerationFeaturizer::lineSamples(
    const LineTokens& line) const {
  const VornVector prompt = promptVector(line.prompt);
  size_t count = 0;
  // A first walk just counts, so the reserve is exact and the list does not grow past what
  // samplesBytes allowed for.
  forEachPosition(line, [&](size_t /* p */, size_t /* s */) { count++; });
  std::vector<Sample> samples;
  samples.reserve(count);
  forEachPosition(line, [&](size_t p, size_t s) {
    Sample& sample = samples.emplace_back();
    sample.reserve(numDatasets());
    // The push order fixes which output list each vector lands in: prompt, long, mid, short,
    // label. The prompt is built once per line and copied, since each sample owns its vectors.
    sample.push_back(VornVector::copy(prompt));
    sample.push_back(longContext(line.tokens, p, s));
    sample.push_back(midContext(line.tokens, p, s));
    sample.push_back(shortContext(line.tokens, p, s));
    // The label is the token at p itself; the views above stop at p - 1.
    sample.push_back(VornVector::singleElementSparseVector(line.tokens[p], 1.0F));
  });
  return samples;
}

uint64_t TextGenerationFeaturizer::longIds(size_t p, size_t s) const {
  return std::min<uint64_t>(_long_context_length, p - s);
}

uint64_t TextGenerationFeaturizer::midIds(size_t p, size_t s) const {
  const uint64_t k = std::min<uint64_t>(_mid_context_length, p - s);
  // The k tokens plus one id for each pair of them: k = 4 gives 4 + 6 = 10. An empty window is
  // answered first because k - 1 would wrap around.
  return k == 0 ? 0 : util::saturatingAdd(k, util::saturatingMultiply(k, k - 1) / 2);
}

uint64_t TextGenerationFeaturizer::shortIds() const {
  // Independent of the position, because shortContext pads unused slots. The sum is made in 64
  // bits, so the position slot cannot wrap the largest 32-bit length.
  return uint64_t{_short_context_length} + (_include_position ? 1 : 0);
}

VornVector TextGenerationFeaturizer::longContext(const std::vector<uint32_t>& tokens, size_t p,
                                                 size_t s) const {
  // The last k tokens before p, in their order: p = 5, s = 0 and a length of 3 take tokens 2, 3
  // and 4. At the window's start k is 0 and the vector is empty.
  const size_t k = longIds(p, s);
  return onesVector(tokens.data() + (p - k), k);
}

VornVector TextGenerationFeaturizer::midContext(const std::vector<uint32_t>& tokens, size_t p,
                                                size_t s) const {
  // k is at most a 32-bit setting, so the narrowing cast below loses nothing.
  const size_t k = std::min<size_t>(_mid_context_length, p - s);
  const std::vector<uint32_t> ids =
      offsetPairgrams(tokens.data() + (p - k), static_cast<uint32_t>(k), _vocab_size);
  return onesVector(ids.data(), ids.size());
}

VornVector TextGenerationFeaturizer::shortContext(const std::vector<uint32_t>& tokens, size_t p,
                                                  size_t s) const {
  const size_t d = p - s;
  const size_t c = _short_context_length;
  const size_t k = std::min(c, d);
  VornVector vector = onesVector(nullptr, shortIds());
  // Tokens are aligned to the right and the slots before them hold id 0. With 4 slots and a window
  // of tokens 7 and 9, the ids are 0 0 7 9.
  std::fill_n(vector.active_neurons, c - k, 0U);
  std::copy(tokens.begin() + static_cast<std::ptrdiff_t>(p - k),
            tokens.begin() + static_cast<std::ptrdiff_t>(p), vector.active_neurons + (c - k));
  if (_include_position) {
    // Position ids start at the vocabulary size, clear of the token ids below it. The distance d
    // counts from the window's start and is not capped by the slot count: d = 2 with a vocabulary
    // of 100 gives 102.
    vector.active_neurons[c] = static_cast<uint32_t>(d) + _vocab_size;
  }
  return vector;
}

std::vector<VornVector> TextGenerationFeaturizer::featurizeInferenceSample(
    const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& tokens) const {
  // p is one past the last token and the window starts at 0, whether or not training featurizes in
  // chunks. There is no label, as the next token is what the model is asked for.
  const size_t n = tokens.size();
  std::vector<VornVector> vectors;
  vectors.push_back(promptVector(prompt));
  vectors.push_back(longContext(tokens, n, 0));
  vectors.push_back(midContext(tokens, n, 0));
  vectors.push_back(shortContext(tokens, n, 0));
  return vectors;
}

FeatureBytes TextGenerationFeaturizer::inferenceBytes(uint64_t rows, uint64_t prompt_length,
                                                      uint64_t length) const {
  // Keeps a 64-bit length within size_t where that type is narrower.
  const size_t p = std::min<uint64_t>(length, std::numeric_limits<size_t>::max());
  const uint64_t prompt_ids = promptIds(prompt_length);
  const uint64_t mid_tokens = std::min<uint64_t>(_mid_context_length, length);
  FeatureBytes bytes;
  // The prompt's own vector, then a copy of it for every row.
  bytes.prompt = util::saturatingMultiply(util::saturatingAdd(rows, 1), vectorBytes(prompt_ids));
  bytes.long_context = util::saturatingMultiply(rows, vectorBytes(longIds(p, 0)));
  // Rows are built one after another, so the pair ids of a single row are added once and not
  // multiplied by the rows.
  bytes.mid_context = util::saturatingAdd(util::saturatingMultiply(rows, vectorBytes(midIds(p, 0))),
                                          pairgramBytes(mid_tokens, midIds(p, 0)));
  bytes.short_context = util::saturatingMultiply(rows, vectorBytes(shortIds()));
  // The four batches and their tensors.
  bytes.rest = kInferenceViews * (sizeof(VornBatch) + sizeof(vorn::Tensor) +
                                  sizeof(vorn::TensorPtr) + kSharedControlBytes);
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
  for (auto* views : {&prompts, &longs, &mids, &shorts}) {
    views->reserve(tokens.size());
  }
  for (const auto& sequence : tokens) {
    const size_t n = sequence.size();
    longs.push_back(longContext(sequence, n, 0));
    mids.push_back(midContext(sequence, n, 0));
    shorts.push_back(shortContext(sequence, n, 0));
    prompts.push_back(VornVector::copy(prompt_vector));
  }
  std::vector<VornBatch> batches;
  batches.reserve(kInferenceViews);
  // The number of dims tells whether the model takes the prompt. The batches must follow the order
  // of dims; for a model without a prompt input the prompt vectors are dropped.
  if (dims.size() > 3) {
    batches.emplace_back(std::move(prompts));
  }
  batches.emplace_back(std::move(longs));
  batches.emplace_back(std::move(mids));
  batches.emplace_back(std::move(shorts));
  return vorn::convertBatch(std::move(batches), dims);
}

void TextGenerationFeaturizer::checkOneRowFits() const {
  // With no prompt and no tokens the long and mid views are empty and the prompt is one id. What
  // still grows is the short view with its fixed slots, hence the setting named in the refusal.
  const FeatureBytes one_row = inferenceBytes(1, 0, 0);
  util::checkedArrayBytes({one_row.total()}, 1, "short_context_length");
}

std::vector<uint32_t> TextGenerationFeaturizer::parseTokenIds(const std::string& text) {
  const char* cursor = text.c_str();
  const char* const text_end = cursor + text.size();
  std::vector<uint32_t> ids;
  while (true) {
    while (cursor < text_end && ascii::isSpace(*cursor)) {
      cursor++;
    }
    // Empty or blank text ends here at once and gives an empty list.
    if (cursor == text_end) {
      return ids;
    }
    const char* end = nullptr;
    const uint64_t id = util::parseUnsignedPrefix(cursor, end);
    // The first test catches text without a number, the second a number that runs into something
    // other than whitespace, so "12a" and "1,2" are refused whole.
    if (end == cursor || (end < text_end && !ascii::isSpace(*end))) {
      throw std::invalid_argument("Invalid token id text '" + util::escapeInvalidUtf8(text) + "'.");
    }
    // Keeps the low 32 bits: 4294967301 becomes 5.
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
  // The default constructor is private, so make_shared could not call it.
  std::shared_ptr<TextGenerationFeaturizer> featurizer(new TextGenerationFeaturizer());
  archive(*featurizer);
  return featurizer;
}

template <ar::OutputArchive Archive>
void TextGenerationFeaturizer::save(Archive& archive) const {
  // This order is the stored form, and load must list the same fields in the same order.
  archive(cereal::base_class<Featurizer>(this), _long_context_length, _mid_context_length,
          _short_context_length, _vocab_size, _include_position, _featurize_in_chunks);
}

template <ar::InputArchive Archive>
void TextGenerationFeaturizer::load(Archive& archive) {
  archive(cereal::base_class<Featurizer>(this), _long_context_length, _mid_context_length,
          _short_context_length, _vocab_size, _include_position, _featurize_in_chunks);
  // Stored settings have not passed the public constructor's check, so it is made here, once the
  // fields are read.
  checkOneRowFits();
}

// The archive templates are defined in this source and not in the header, so other sources depend
// on the instantiations made here.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(TextGenerationFeaturizer)

}  // namespace kestrin::dataset

// cereal stores this name with objects saved through a base pointer and looks it up on reading, so
// changing it would make such archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::TextGenerationFeaturizer,
                               "kestrin::dataset::TextGenerationFeaturizer")
