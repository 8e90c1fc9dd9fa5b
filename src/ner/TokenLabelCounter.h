#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/Archive.h"

namespace kestrin::data::ner {

// How often each training token carried each label, and a token's encoding
// as one ratio bin word per label. Number-like tokens are never counted;
// unseen and rare tokens encode as " RARE_TOKEN".
class TokenLabelCounter {
 public:
  TokenLabelCounter(uint32_t number_bins, uint32_t num_labels);

  // Refuses, with std::invalid_argument "Corrupt archive: ...", counts that
  // break the counter's invariants (a counted token without a count vector
  // of num_labels entries summing to its count, a total that is not the sum
  // of the counts).
  explicit TokenLabelCounter(const ar::Archive& archive);

  // A zero count for one more label on every counted token.
  void addLabel();

  void addTokenLabel(const std::string& token, uint32_t label);

  std::string encodeToken(const std::string& token) const;

  ar::ArchivePtr toArchive() const;

  uint32_t numLabels() const { return _num_labels; }

 private:
  void validate() const;

  uint32_t _number_bins;
  uint32_t _num_labels;
  std::unordered_map<std::string, std::vector<uint32_t>> _token_label_counts;
  std::unordered_map<std::string, uint32_t> _token_counts;
  uint32_t _total_tokens = 0;
};

}  // namespace kestrin::data::ner
