/*
 * Checks, encodes and counts text features for the transformations built on them.
 * checkTextEncoding has to pass first, because encodeText divides by the modulus and tests nothing
 * itself. encodeText may return repeats in any order, which countFeatures turns into ascending
 * distinct features with counts.
 */
#include "data/transformations/text/TextFeatures.h"

#include <algorithm>
#include <stdexcept>

#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

void checkTextEncoding(const TokenizerPtr& tokenizer, const dataset::TextEncoderPtr& encoder,
                       uint64_t modulus, const std::string& modulus_name) {
  if (!tokenizer) {
    throw std::invalid_argument("Invalid parameter: tokenizer must not be null.");
  }
  if (!encoder) {
    throw std::invalid_argument("Invalid parameter: encoder must not be null.");
  }
  // Zero fits in 32 bits, so the range check alone would let it through.
  util::validateGreaterThanZero(modulus, modulus_name);
  util::checkedNarrow(modulus, modulus_name);
}

std::vector<uint32_t> encodeText(const std::string& text, const dataset::TextTokenizer& tokenizer,
                                 const dataset::TextEncoder& encoder, bool lowercase,
                                 uint32_t dim) {
  std::vector<uint32_t> features;
  if (lowercase) {
    // One buffer per thread keeps parallel rows apart, and assign reuses its capacity.
    thread_local std::string lowered;
    lowered.assign(text);
    for (char& c : lowered) {
      c = ascii::toLower(c);
    }
    features = encoder.encode(tokenizer.tokenize(lowered));
  } else {
    features = encoder.encode(tokenizer.tokenize(text));
  }
  for (uint32_t& feature : features) {
    feature %= dim;
  }
  return features;
}

// Features 5, 2, 5, 5 are sorted to 2, 5, 5, 5 and end as 2, 5 with counts 1, 3.
void countFeatures(std::vector<uint32_t>& features, std::vector<float>& counts) {
  std::sort(features.begin(), features.end());
  size_t distinct = 0;
  for (size_t i = 0; i < features.size(); i++) {
    distinct += i == 0 || features[i] != features[i - 1];
  }
  counts.resize(distinct);
  size_t kept = 0;
  for (size_t start = 0; start < features.size(); kept++) {
    size_t end = start + 1;
    while (end < features.size() && features[end] == features[start]) {
      end++;
    }
    // kept never passes start, so this overwrites only entries already read.
    features[kept] = features[start];
    counts[kept] = static_cast<float>(end - start);
    start = end;
  }
  features.resize(distinct);
}

}  // namespace kestrin::data
