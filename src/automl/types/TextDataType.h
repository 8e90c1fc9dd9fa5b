#pragma once

#include <memory>
#include <string>

#include "automl/types/DataType.h"
#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"

namespace kestrin::automl {

// Free text: tokenized, encoded, optionally lower-cased first. Each type
// holds its own tokenizer and encoder.
class TextDataType final : public DataType {
 public:
  // The options as getTextTokenizerFromString / getTextEncoderFromString
  // read them, the tokenizer first.
  TextDataType(const std::string& tokenizer, const std::string& contextual_encoding,
               bool lowercase);

  // A WordPiece vocabulary does its own casing, so lowercase is off.
  explicit TextDataType(std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                        const std::string& contextual_encoding = "none");

  std::string toString() const final { return R"({"type": "text"})"; }
  std::string typeName() const final { return "text"; }

  const std::shared_ptr<dataset::TextTokenizer>& tokenizer() const { return _tokenizer; }
  const dataset::TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }

 private:
  friend class cereal::access;

  TextDataType() : TextDataType("char-4", "none", true) {}

  // tokenizer and encoder as polymorphic shared pointers, then lowercase;
  // reading refuses a null tokenizer or encoder.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::shared_ptr<dataset::TextTokenizer> _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = true;
};

}  // namespace kestrin::automl
