/*
 * Flattens a batch of token lists into one output row per token: a feature line and, when a target
 * column is named, a numeric label. apply first fixes every token's output position from the row
 * lengths, then counts the batch's token-tag pairs, and last fills lines and labels through
 * forEachRow. The tag tracker is shared state held by pointer: the counting pass changes it, while
 * the row loop reads it through a pointer to const. An instance built from an archive needs
 * setTagTracker before it can label tokens.
 */
#include "ner/features/NerTokenizerUnigram.h"

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "ner/NerUtils.h"

namespace kestrin::data {

namespace {

// Ties the type name to the archive constructor during static initialisation. The string has to
// equal the "type" that toArchive writes, or a saved transformation no longer finds its reader.
const Transformation::ArchiveReaders::Registration kNerTokenizerUnigramReader(
    "ner_tokenization_unigram", Transformation::ArchiveReaders::construct<NerTokenizerUnigram>);

std::vector<std::string> rowTokens(const RowView<std::string>& row) {
  return {row.begin(), row.end()};
}

std::out_of_range tagCountMismatch(size_t row, size_t tokens, size_t tags) {
  return std::out_of_range(
      "Mismatch between the number of tokens and tags in row " +
      std::to_string(static_cast<uint32_t>(row)) +
      ":\n  - Number of tokens: " + std::to_string(static_cast<uint32_t>(tokens)) +
      "\n  - Number of tags: " + std::to_string(static_cast<uint32_t>(tags)) +
      "\nPlease ensure each token has a corresponding tag.");
}

// Called only where labels are needed, so an instance without a tracker still featurises as long
// as it has no target column.
const ner::utils::TagTracker& requireTracker(const ner::utils::TagTracker* tracker) {
  if (!tracker) {
    throw std::logic_error("Tag to Label is None");
  }
  return *tracker;
}

}  // namespace

// The processor's last argument tests the member _target_column, because the parameter has been
// moved from by then. This relies on _target_column being declared before _processor in the class.
NerTokenizerUnigram::NerTokenizerUnigram(
    std::string tokens_column, std::string featurized_sentence_column,
    std::optional<std::string> target_column, uint32_t dyadic_num_intervals,
    std::vector<std::shared_ptr<dataset::TextTokenizer>> target_word_tokenizers,
    std::optional<FeatureEnhancementConfig> feature_enhancement_config,
    std::shared_ptr<ner::utils::TagTracker> tag_tracker)
    : _tokens_column(std::move(tokens_column)),
      _featurized_sentence_column(std::move(featurized_sentence_column)),
      _target_column(std::move(target_column)),
      _processor(std::move(target_word_tokenizers), dyadic_num_intervals,
                 std::move(feature_enhancement_config), !_target_column.has_value()),
      _tag_tracker(std::move(tag_tracker)) {}

NerTokenizerUnigram::NerTokenizerUnigram(const ar::Archive& archive)
    : _tokens_column(archive.getAs<std::string>("tokens_column")),
      _featurized_sentence_column(archive.getAs<std::string>("featurized_sentence_column")),
      _target_column(archive.getOpt<std::string>("target_column")),
      _processor(*archive.get("processor")) {}

ColumnMap NerTokenizerUnigram::apply(ColumnMap columns, State&) const {
  const Rows tokens = columns.getArrayColumn<std::string>(_tokens_column);
  const Rows tags = _target_column ? columns.getArrayColumn<std::string>(*_target_column) : nullptr;
  const size_t num_rows = tokens->numRows();
  // Running sums of the row lengths: rows of 2, 0 and 3 tokens give offsets 0, 2, 2, 5. Token 1 of
  // the third row then lands at 2 + 1 = 3, and the last entry, 5, sizes the output.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t row = 0; row < num_rows; row++) {
    offsets[row + 1] = offsets[row] + tokens->row(row).size();
  }

  // Every pair is counted before any token is encoded, so that the encodings
  // of a batch already see its own pairs. The pairs counted ahead of a failing
  // one stay counted.
  const ner::utils::TagTracker* tracker = _tag_tracker.get();
  const bool encode_tokens = tracker && tracker->hasTokenLabelCounter();
  // apply is const, yet this changes the tracker, since constness does not reach through the
  // shared pointer. Without a target column the existing counts are read but not added to.
  if (encode_tokens && tags) {
    countTokenTags(tokens, tags, *_tag_tracker);
  }

  std::vector<std::string> lines(offsets.back());
  std::vector<uint32_t> labels(offsets.back(), 0);
  // Each row writes only the positions from offsets[row] up to offsets[row + 1], so rows never
  // touch each other's output and the order in which they are visited does not matter.
  forEachRow(num_rows, [&](size_t row) {
    const std::vector<std::string> sentence = rowTokens(tokens->row(row));
    const std::vector<std::string> cleaned = ner::utils::cleanTokens(sentence);
    for (uint32_t i = 0; i < sentence.size(); i++) {
      const size_t position = offsets[row] + i;
      lines[position] = _processor.processToken(sentence, i, cleaned);
      if (encode_tokens) {
        // Looked up by the cleaned token because countTokenTags files the pairs under that form;
        // the raw token could miss its own counts.
        lines[position] += tracker->getTokenEncoding(cleaned[i]);
      }
      if (tags) {
        const RowView<std::string> row_tags = tags->row(row);
        if (row_tags.size() != sentence.size()) {
          throw tagCountMismatch(row, sentence.size(), row_tags.size());
        }
        labels[position] = requireTracker(tracker).tagToLabel(row_tags[i]);
      }
    }
  });

  // Starts from an empty map, since the output has one row per token and the input one per
  // sentence. The input columns are not carried over.
  ColumnMap::NamedColumns output;
  output.emplace(_featurized_sentence_column, ValueColumn<std::string>::make(std::move(lines)));
  if (tags) {
    output.emplace(*_target_column, ValueColumn<uint32_t>::make(
                                        std::move(labels), requireTracker(tracker).numLabels()));
  }
  return ColumnMap(std::move(output));
}

// Uses a plain loop rather than forEachRow, so that one call inserts its pairs into the shared
// counter one at a time.
void NerTokenizerUnigram::countTokenTags(const Rows& tokens, const Rows& tags,
                                         ner::utils::TagTracker& counts) const {
  for (size_t row = 0; row < tokens->numRows(); row++) {
    const std::vector<std::string> cleaned = ner::utils::cleanTokens(rowTokens(tokens->row(row)));
    const RowView<std::string> row_tags = tags->row(row);
    for (size_t i = 0; i < cleaned.size(); i++) {
      counts.insertTokenTag(cleaned[i], row_tags[i]);
    }
  }
}

ar::ArchivePtr NerTokenizerUnigram::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("ner_tokenization_unigram"));
  map->set("tokens_column", ar::str(_tokens_column));
  map->set("featurized_sentence_column", ar::str(_featurized_sentence_column));
  // The key is left out when there is no target column, which the archive constructor reads back
  // as an empty optional.
  if (_target_column) {
    map->set("target_column", ar::str(*_target_column));
  }
  map->set("processor", _processor.toArchive());
  return map;
}

}  // namespace kestrin::data
