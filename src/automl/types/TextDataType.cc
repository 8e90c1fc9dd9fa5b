/*
 * Builds a text column's tokenizer and encoder from option strings, or takes a ready WordPiece
 * tokenizer, and archives both with the lowercase flag. Each path that accepts a tokenizer pointer
 * from outside checks it for null.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/TextDataType.h"

#include <cereal/types/memory.hpp>

#include <utility>

#include "dataset/TextOptionParsers.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl {

TextDataType::TextDataType(const std::string& tokenizer, const std::string& contextual_encoding,
                           bool lowercase)
    : _tokenizer(getTextTokenizerFromString(tokenizer)),
      _encoder(getTextEncoderFromString(contextual_encoding)),
      _lowercase(lowercase) {}

// The tokenizer is declared first and so initialized first: a null one is refused before the
// encoding string is parsed.
TextDataType::TextDataType(std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                           const std::string& contextual_encoding)
    : _tokenizer(
          util::requireNonNull(std::move(tokenizer), "A text column needs a WordPiece tokenizer.")),
      _encoder(getTextEncoderFromString(contextual_encoding)),
      _lowercase(false) {}

template <class Archive>
void TextDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this), _tokenizer, _encoder, _lowercase);
}

template <class Archive>
void TextDataType::load(Archive& archive) {
  // Held by base pointer, so the archive decides the concrete tokenizer, and a null read here can
  // be refused before it replaces the current one.
  std::shared_ptr<dataset::TextTokenizer> tokenizer;
  dataset::TextEncoderPtr encoder;
  bool lowercase = true;
  archive(cereal::base_class<DataType>(this), tokenizer, encoder, lowercase);
  _tokenizer = util::requireNonNull(std::move(tokenizer),
                                    "Corrupt archive: a text column has no tokenizer.");
  _encoder =
      util::requireNonNull(std::move(encoder), "Corrupt archive: a text column has no encoder.");
  _lowercase = lowercase;
}

}  // namespace kestrin::automl

// This name identifies the type in archives saved through a DataType pointer, so it must stay
// stable even if the class is renamed.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::TextDataType, "kestrin::automl::data::TextDataType")
