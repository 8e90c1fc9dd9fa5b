/*
 * Turns a text column into sparse counts by way of a tokenizer and an encoder. writeSegment hands
 * the whole chain to data::encodeText, while explainFeature lower-cases and tokenizes by itself,
 * so the two must treat text alike for the explanation to name the right word. Construction and
 * loading run the same check, which lets the other methods dereference both pointers untested.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/TextBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <string>
#include <utility>

#include "data/transformations/text/TextFeatures.h"
#include "dataset/TokenHashing.h"
#include "utils/Ascii.h"

namespace kestrin::dataset {

TextBlock::TextBlock(ColumnIdentifier col, std::shared_ptr<TextTokenizer> tokenizer,
                     TextEncoderPtr encoder, bool lowercase, uint32_t dim)
    : _col(std::move(col)),
      _lowercase(lowercase),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _dim(dim) {
  // Checks the members, as the parameters have been moved from.
  data::checkTextEncoding(_tokenizer, _encoder, _dim, "dim");
}

Explanation TextBlock::explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) {
  std::string text = row.column(_col);
  if (_lowercase) {
    text = ascii::toLower(text);
  }
  // Goes backwards in two steps: the encoder traces the feature to a token, then the tokenizer
  // traces the token to a word of the same, possibly lower-cased, text.
  const uint32_t token = _encoder->explain(_tokenizer->tokenize(text), index_within_block, _dim);
  return {_col, _tokenizer->getResponsibleWord(text, token)};
}

void TextBlock::writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) {
  std::vector<uint32_t> features =
      data::encodeText(row.column(_col), *_tokenizer, *_encoder, _lowercase, _dim);
  for (const auto& [index, count] : countIndices(features)) {
    vector.addSparseFeatureToSegment(index, count);
  }
}

template <class Archive>
void TextBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _col, _lowercase, _tokenizer, _encoder, _dim);
}

template <class Archive>
void TextBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _col, _lowercase, _tokenizer, _encoder, _dim);
  // An archive can hold null pointers or a dim of 0. The members are already overwritten when this
  // refuses them.
  data::checkTextEncoding(_tokenizer, _encoder, _dim, "dim");
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::TextBlock, "kestrin::dataset::TextBlock")
