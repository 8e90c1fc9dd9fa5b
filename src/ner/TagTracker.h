#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "ner/NerTag.h"
#include "ner/TokenLabelCounter.h"

namespace kestrin::data::ner::utils {

// Numbers tags as class labels 0, 1, 2, ... in registration order. Names
// registered without a label map to label 0 and own no tag entry. Owns the
// optional token-label counter, whose label count follows the tracker's.
class TagTracker {
 public:
  // Labels `tags` in order, registers the tag made for each unlabelled name
  // without a label, and with a non-zero bin count makes a counter over the
  // labels.
  TagTracker(const std::vector<NerTagPtr>& tags,
             const std::unordered_set<std::string>& unlabelled_names,
             std::optional<uint32_t> token_counter_bins);

  // Refuses, with std::invalid_argument "Corrupt archive: ...", a label that
  // repeats and a counter whose label count is not the tracker's.
  explicit TagTracker(const ar::Archive& archive);

  // Refuses a name already registered, changing nothing.
  void addTag(const NerTagPtr& tag, bool assign_label);

  uint32_t tagToLabel(const std::string& name) const;
  NerTagPtr labelToTag(uint32_t label) const;
  uint32_t numLabels() const { return static_cast<uint32_t>(_label_to_tag.size()); }

  // The labelled tags, in no defined order.
  template <class Visit>
  void forEachLabelledTag(Visit&& visit) const {
    for (const auto& [label, tag] : _label_to_tag) {
      visit(label, tag);
    }
  }

  // Every registered name: the labelled ones by label, then the unlabelled
  // ones by name, so the order is the same on every platform and after a
  // restore.
  std::vector<std::string> tagNames() const;

  bool hasTokenLabelCounter() const { return static_cast<bool>(_token_label_counter); }

  void insertTokenTag(const std::string& token, const std::string& tag_name);

  std::string getTokenEncoding(const std::string& token) const;

  // A tracker with the same tags and its own copy of the counter: pairs
  // counted into it leave this tracker as it was.
  TagTracker copyForCounting() const;

  ar::ArchivePtr toArchive() const;

 private:
  std::unordered_map<std::string, uint32_t> _tag_to_label;
  std::unordered_map<uint32_t, NerTagPtr> _label_to_tag;
  std::shared_ptr<TokenLabelCounter> _token_label_counter;
};

}  // namespace kestrin::data::ner::utils
