#pragma once

#include <memory>
#include <string>

#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::automl {

// Option strings of a text column, read case-sensitively; every call makes a
// new object, so no two columns share one.

// "char-k" (k a positive number without leading zeros that fits 32 bits),
// "words-punct" or "words".
std::shared_ptr<dataset::TextTokenizer> getTextTokenizerFromString(const std::string& option);

// "ngram-N" (N > 0, fitting 32 bits), "none" (unigrams), "local" (bigrams) or
// "global" (pair-grams).
std::shared_ptr<dataset::TextEncoder> getTextEncoderFromString(const std::string& option);

}  // namespace kestrin::automl
