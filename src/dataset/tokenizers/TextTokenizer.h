#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// Turns one text into token ids and names the token behind an id again.
// Tokenizers are immutable, so one object may serve many threads at once.
//
// Binary archives: the base share of every body is empty; each tokenizer
// hides the save and load below with its own and registers itself under its
// qualified name in its own source file.
class TextTokenizer {
 public:
  // One id per token, in text order.
  virtual std::vector<uint32_t> tokenize(const std::string& text) const = 0;

  // The token of `text` whose id is `token`, for explanations.
  virtual std::string getResponsibleWord(const std::string& text, uint32_t token) const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  // The tokens themselves, in the order of tokenize.
  virtual std::vector<std::string> toStrings(const std::string& text) const = 0;

  virtual ~TextTokenizer() = default;

  // Rebuilds any tokenizer from the tree its toArchive wrote, by its "type".
  static std::shared_ptr<TextTokenizer> fromArchive(const ar::Archive& archive);

 protected:
  // The shared explanation of the hashing tokenizers: the last of `tokens`
  // whose token hash is `token`, or "Error in RCA." when there is none.
  static std::string tokenWithHash(const std::vector<std::string>& tokens, uint32_t token);

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive&) const {}
  template <class BinaryArchive>
  void load(BinaryArchive&) {}
};

}  // namespace kestrin::dataset
