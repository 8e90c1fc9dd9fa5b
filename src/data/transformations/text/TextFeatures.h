#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/TextTokenizer.h"

// The steps the text transformations share: a text becomes token ids, the
// token ids become feature hashes, and the features are counted.
namespace kestrin::data {

using TokenizerPtr = std::shared_ptr<dataset::TextTokenizer>;

// Refuses a missing tokenizer or encoder, which every text row would need,
// and a modulus of the encoded features, named `modulus_name` in the
// message, that is 0 or does not fit in 32 bits.
void checkTextEncoding(const TokenizerPtr& tokenizer, const dataset::TextEncoderPtr& encoder,
                       uint64_t modulus, const std::string& modulus_name);

// The encoder's features of the text's tokens, each reduced modulo `dim`, in
// the encoder's order; with `lowercase`, the ASCII capitals of the text are
// lowered first. Lowering reuses one buffer per thread, so that a row
// allocates nothing beyond what the tokenizer and encoder return.
std::vector<uint32_t> encodeText(const std::string& text, const dataset::TextTokenizer& tokenizer,
                                 const dataset::TextEncoder& encoder, bool lowercase, uint32_t dim);

// Sorts `features` and keeps each distinct one once, ascending, while
// `counts` receives how often each occurred, both in place of the caller's
// rows.
void countFeatures(std::vector<uint32_t>& features, std::vector<float>& counts);

}  // namespace kestrin::data
