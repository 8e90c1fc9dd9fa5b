// Tokenizers, encoders and vocabularies. The second byte picks the class
// family: 0 vocabulary, 1 tokenizer, 2 encoder.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::fuzz {
namespace {

// Rebuilds one text object from the input, writes it back to a tree and calls it on fixed data.
// Two leading bytes steer this, and the stored object starts at the third.
const std::string kSample = "Fuzzing reads every byte, twice: fast & slow.";

template <class T>
std::shared_ptr<T> read(std::string_view form, std::string_view body) {
  // The form is judged on the whole input, since body has already lost its leading bytes.
  return isTreeForm(form) ? T::fromArchive(*treeOf(body)) : readBinary<T>(body);
}

void fuzzText(std::string_view bytes) {
  // Guards bytes[1] and substr(2); exactly two bytes pass and leave an empty body.
  if (bytes.size() < 2) {
    return;
  }
  std::string_view body = bytes.substr(2);
  switch (static_cast<uint8_t>(bytes[1]) % 3) {
    case 0:
      // A load that yields a null pointer is skipped.
      if (auto vocab = read<dataset::ThreadSafeVocabulary>(bytes, body)) {
        writeTree(vocab->toArchive());
        vocab->getString(0);
      }
      break;
    case 1:
      if (auto tokenizer = read<dataset::TextTokenizer>(bytes, body)) {
        writeTree(tokenizer->toArchive());
        tokenizer->tokenize(kSample);
        tokenizer->toStrings(kSample);
      }
      break;
    default:
      if (auto encoder = read<dataset::TextEncoder>(bytes, body)) {
        writeTree(encoder->toArchive());
        encoder->encode({1, 2, 3, 4});
      }
      break;
  }
}

const Registration kTarget("text", fuzzText);

}  // namespace
}  // namespace kestrin::fuzz
