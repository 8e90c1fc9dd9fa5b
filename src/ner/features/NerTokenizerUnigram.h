#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"
#include "ner/TagTracker.h"
#include "ner/features/NerDyadicDataProcessor.h"

namespace kestrin::data {

// Featurises sentences for the NER backend: every token of every row of the
// tokens column becomes one row holding its feature line and, with a target
// column, its label. In training it also counts (token, tag) pairs into the
// tag tracker's counter and appends the counter's encoding to each line.
class NerTokenizerUnigram final : public Transformation {
 public:
  NerTokenizerUnigram(std::string tokens_column, std::string featurized_sentence_column,
                      std::optional<std::string> target_column, uint32_t dyadic_num_intervals,
                      std::vector<std::shared_ptr<dataset::TextTokenizer>> target_word_tokenizers,
                      std::optional<FeatureEnhancementConfig> feature_enhancement_config,
                      std::shared_ptr<ner::utils::TagTracker> tag_tracker);

  // Has no tag tracker: featurises without counter words.
  explicit NerTokenizerUnigram(const ar::Archive& archive);

  // Counts the batch's token-tag pairs into the tracker's counter, in row
  // order, before featurising; a failure leaves the pairs counted ahead of it.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  const std::optional<std::string>& targetColumn() const { return _target_column; }
  const NerDyadicDataProcessor& processor() const { return _processor; }
  const std::shared_ptr<ner::utils::TagTracker>& tagTracker() const { return _tag_tracker; }
  // The archive form holds no tracker: its owner links the one it shares.
  void setTagTracker(std::shared_ptr<ner::utils::TagTracker> tag_tracker) {
    _tag_tracker = std::move(tag_tracker);
  }

 private:
  using Rows = ArrayColumnBasePtr<std::string>;

  void countTokenTags(const Rows& tokens, const Rows& tags, ner::utils::TagTracker& counts) const;

  std::string _tokens_column;
  std::string _featurized_sentence_column;
  std::optional<std::string> _target_column;
  NerDyadicDataProcessor _processor;
  std::shared_ptr<ner::utils::TagTracker> _tag_tracker;
};

}  // namespace kestrin::data
