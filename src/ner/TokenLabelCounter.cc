/*
 * Counts how often each token occurs under each label and turns that distribution into text
 * features. Three pieces of state move together: the per-label counts of a token, the token's own
 * count and the total over all tokens. addTokenLabel raises all three by one, and validate demands
 * the matching sums from an archive. encodeToken only reads them: it writes one bin number per
 * label, or a rare marker for a token that is unknown or too infrequent.
 */
#include "ner/TokenLabelCounter.h"

#include <numeric>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "ner/NerUtils.h"

namespace kestrin::data::ner {

namespace {

// The share below which a token is rare: the single-precision 1e-6, widened.
const double kRareShare = static_cast<double>(1e-6F);

// This is 2^32, which a float holds exactly; UINT32_MAX is not representable and would round up to
// it.
constexpr float kBinLimit = 4294967296.0F;

// Archives hold the counts as 64-bit numbers and memory as 32-bit ones; toArchive widens them
// again.
std::unordered_map<std::string, std::vector<uint32_t>> narrowCounts(
    const std::unordered_map<std::string, std::vector<uint64_t>>& wide) {
  std::unordered_map<std::string, std::vector<uint32_t>> counts;
  for (const auto& [token, values] : wide) {
    counts.emplace(token, std::vector<uint32_t>(values.begin(), values.end()));
  }
  return counts;
}

// Never returns, which validate relies on: it reads the found vector right after the check that
// refuses a missing one.
void refuse(const std::string& detail) {
  throw std::invalid_argument("Corrupt archive: token label counter " + detail + ".");
}

}  // namespace

TokenLabelCounter::TokenLabelCounter(uint32_t number_bins, uint32_t num_labels)
    : _number_bins(number_bins), _num_labels(num_labels) {}

TokenLabelCounter::TokenLabelCounter(const ar::Archive& archive)
    : _number_bins(static_cast<uint32_t>(archive.getAs<uint64_t>("number_bins"))),
      _num_labels(static_cast<uint32_t>(archive.getAs<uint64_t>("num_labels"))),
      _token_label_counts(
          narrowCounts(archive.getAs<std::unordered_map<std::string, std::vector<uint64_t>>>(
              "token_label_counts"))),
      _token_counts(archive.getAs<std::unordered_map<std::string, uint32_t>>("token_counts")),
      _total_tokens(static_cast<uint32_t>(archive.getAs<uint64_t>("total_tokens"))) {
  // Runs once all members are read, since it compares them with each other.
  validate();
}

void TokenLabelCounter::validate() const {
  // Equal sizes, together with a vector found for each counted token below, mean that both maps
  // hold the same keys.
  if (_token_label_counts.size() != _token_counts.size()) {
    refuse("has " + std::to_string(_token_label_counts.size()) + " count vectors for " +
           std::to_string(_token_counts.size()) + " counted tokens");
  }
  // Summed in 64 bits, so that large 32-bit counts do not wrap before the comparison.
  uint64_t total = 0;
  for (const auto& [token, count] : _token_counts) {
    const auto vector = _token_label_counts.find(token);
    if (vector == _token_label_counts.end() || vector->second.size() != _num_labels) {
      refuse("has no count vector of " + std::to_string(_num_labels) + " labels for a token");
    }
    const uint64_t sum = std::accumulate(vector->second.begin(), vector->second.end(), uint64_t{0});
    // Each counted pair adds one to the token's count and one to a single label, so label counts
    // of 3 and 1 need a token count of 4.
    if (count == 0 || sum != count) {
      refuse("has label counts that do not add up to their token's count");
    }
    total += count;
  }
  if (total != _total_tokens) {
    refuse("total does not match its counts");
  }
}

// The added zero keeps each vector as long as _num_labels, which encodeToken indexes up to, and
// leaves the sums as they were.
void TokenLabelCounter::addLabel() {
  for (auto& [token, counts] : _token_label_counts) {
    counts.push_back(0);
  }
  _num_labels++;
}

void TokenLabelCounter::addTokenLabel(const std::string& token, uint32_t label) {
  // Comes before the label check, so a number-like token returns quietly whatever its label.
  if (utils::isNumberLike(token, {})) {
    return;
  }
  // Checked before any count changes, so a refused label leaves the three counts in step.
  if (label >= _num_labels) {
    throw std::invalid_argument("Cannot add frequency count for the label " +
                                std::to_string(label) + " for a token label counter with " +
                                std::to_string(_num_labels) + " labels.");
  }
  _token_counts[token]++;
  _total_tokens++;
  auto& counts = _token_label_counts[token];
  // Empty means that operator[] has just created the entry: the label check has shown that there
  // is at least one label, so a filled vector is never empty.
  if (counts.empty()) {
    counts.assign(_num_labels, 0);
  }
  counts[label]++;
}

std::string TokenLabelCounter::encodeToken(const std::string& token) const {
  const auto found = _token_counts.find(token);
  // The lookup is tested first, so an empty counter never divides by its zero total. A token seen
  // once among 2,000,000 has a share of 5e-7 and is rare.
  if (found == _token_counts.end() ||
      static_cast<double>(found->second) / static_cast<double>(_total_tokens) < kRareShare) {
    return " RARE_TOKEN";
  }
  const std::vector<uint32_t>& counts = _token_label_counts.at(token);
  const float inverse = 1.0F / static_cast<float>(found->second);
  const float bins = static_cast<float>(_number_bins);
  std::string encoding;
  for (uint32_t label = 0; label < _num_labels; label++) {
    // With 10 bins and label counts of 3 and 1, inverse is 0.25 and scaled is 2.5. The shares 7.5
    // and 2.5 are cut to offsets 7 and 2, so the text is " ratio_label_7 ratio_label_12".
    // Regrouping these float steps could change the rounding and with it a bin.
    const float scaled = bins * inverse;
    const float share = scaled * static_cast<float>(counts[label]);
    // Near 2^32 bins the share rounds up to 2^32, which no uint32_t holds.
    const uint32_t offset = share >= kBinLimit ? UINT32_MAX : static_cast<uint32_t>(share);
    const uint32_t bin = _number_bins * label + offset;
    encoding += " ratio_label_" + std::to_string(bin);
  }
  return encoding;
}

ar::ArchivePtr TokenLabelCounter::toArchive() const {
  // Copied into 64-bit vectors because the archive constructor reads the counts in that width.
  std::unordered_map<std::string, std::vector<uint64_t>> wide;
  for (const auto& [token, counts] : _token_label_counts) {
    wide.emplace(token, std::vector<uint64_t>(counts.begin(), counts.end()));
  }
  auto map = ar::Map::make();
  map->set("number_bins", ar::u64(_number_bins));
  map->set("num_labels", ar::u64(_num_labels));
  map->set("token_label_counts", ar::mapStrVecU64(std::move(wide)));
  map->set("token_counts", ar::mapStrU32(_token_counts));
  map->set("total_tokens", ar::u64(_total_tokens));
  return map;
}

}  // namespace kestrin::data::ner
