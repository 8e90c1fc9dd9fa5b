#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/blocks/Block.h"
#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::dataset {

// A text column as a bag of hashed features: optionally lower-cased,
// tokenized, encoded, reduced modulo dim and written as (index, count)
// pairs in ascending index order. The tokenizer and encoder are shared.
class TextBlock final : public Block {
 public:
  // Refuses a null tokenizer or encoder and a dim of 0.
  TextBlock(ColumnIdentifier col, std::shared_ptr<TextTokenizer> tokenizer, TextEncoderPtr encoder,
            bool lowercase, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return false; }

  // The word whose token the encoder names as the feature's source.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  const std::shared_ptr<TextTokenizer>& tokenizer() const { return _tokenizer; }
  const TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }

 private:
  friend class cereal::access;

  TextBlock() = default;

  // col, lowercase, the tokenizer and the encoder as polymorphic pointers,
  // then dim; reading refuses what the constructor refuses.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  ColumnIdentifier _col;
  bool _lowercase = false;
  std::shared_ptr<TextTokenizer> _tokenizer;
  TextEncoderPtr _encoder;
  uint32_t _dim = 0;
};

}  // namespace kestrin::dataset
