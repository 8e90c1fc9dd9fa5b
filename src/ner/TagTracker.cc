/*
 * Maps tag names to numeric class labels and back, and feeds an optional counter of token and
 * label pairs. addTag hands out the size of the label map as the next label and widens the counter
 * in the same step, so that both agree on the number of labels. Names registered without a label
 * share label 0, so going from name to label and back can lead to another tag. Loading from an
 * archive restores the maps directly, without addTag, and so checks labels and counter width
 * itself.
 */
#include "ner/TagTracker.h"

#include <algorithm>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "ner/TagFromName.h"

namespace kestrin::data::ner::utils {

TagTracker::TagTracker(const std::vector<NerTagPtr>& tags,
                       const std::unordered_set<std::string>& unlabelled_names,
                       std::optional<uint32_t> token_counter_bins) {
  for (const auto& tag : tags) {
    addTag(tag, true);
  }
  // The set's iteration order has no effect on the labels, since each of these names maps to 0.
  for (const auto& name : unlabelled_names) {
    addTag(getLearnedTagFromName(name), false);
  }
  // Made after the tags are registered, so the counter starts with the final number of labels. An
  // absent bin count and a count of zero both mean no counter.
  if (token_counter_bins.value_or(0) != 0) {
    _token_label_counter = std::make_shared<TokenLabelCounter>(*token_counter_bins, numLabels());
  }
}

TagTracker::TagTracker(const ar::Archive& archive)
    : _tag_to_label(archive.getAs<std::unordered_map<std::string, uint32_t>>("tag_to_label")) {
  // The two lists run in parallel: entry i of the first is the label of entry i of the second.
  const ar::List& labels = archive.get("label_to_tag_labels")->list();
  const ar::List& tags = archive.get("label_to_tag_tags")->list();
  for (size_t i = 0; i < labels.size(); i++) {
    const auto label = static_cast<uint32_t>(labels.at(i)->as<uint64_t>());
    // emplace does not overwrite, so a false result means that the label came up before.
    if (!_label_to_tag.emplace(label, NerTag::fromArchive(*tags.at(i))).second) {
      throw std::invalid_argument("Corrupt archive: tag tracker holds the label " +
                                  std::to_string(label) + " twice.");
    }
  }
  if (archive.contains("token_label_counter")) {
    _token_label_counter = std::make_shared<TokenLabelCounter>(*archive.get("token_label_counter"));
    // The counter's vectors are indexed by this tracker's labels, so both must have the same
    // width.
    if (_token_label_counter->numLabels() != numLabels()) {
      throw std::invalid_argument("Corrupt archive: token label counter has " +
                                  std::to_string(_token_label_counter->numLabels()) +
                                  " labels for a tag tracker of " + std::to_string(numLabels()) +
                                  ".");
    }
  }
}

void TagTracker::addTag(const NerTagPtr& tag, bool assign_label) {
  const std::string name = tag->tag();
  if (_tag_to_label.contains(name)) {
    throw std::invalid_argument("Cannot insert the tag: " + name + ". Tag already exists");
  }
  if (!assign_label) {
    // The tag object itself is not kept, and numLabels() does not grow because it counts
    // _label_to_tag alone.
    _tag_to_label.emplace(name, 0);
    return;
  }
  // Must be read before the maps grow. After two labelled tags the third gets label 2, however
  // many unlabelled names there are.
  const uint32_t label = numLabels();
  _label_to_tag.emplace(label, tag);
  _tag_to_label.emplace(name, label);
  // The counter is still null while the constructor registers its tags; for tags added later, this
  // keeps its width equal to numLabels().
  if (_token_label_counter) {
    _token_label_counter->addLabel();
  }
}

// An unlabelled name is not an error here: it yields 0, like the first labelled tag.
uint32_t TagTracker::tagToLabel(const std::string& name) const {
  const auto found = _tag_to_label.find(name);
  if (found == _tag_to_label.end()) {
    throw std::invalid_argument("tag '" + name + "' not found in the list of tags.");
  }
  return found->second;
}

NerTagPtr TagTracker::labelToTag(uint32_t label) const {
  const auto found = _label_to_tag.find(label);
  if (found == _label_to_tag.end()) {
    throw std::invalid_argument("label '" + std::to_string(label) +
                                "' not found in the list of labels.");
  }
  return found->second;
}

std::vector<std::string> TagTracker::tagNames() const {
  std::vector<std::pair<uint32_t, std::string>> labelled;
  for (const auto& [label, tag] : _label_to_tag) {
    labelled.emplace_back(label, tag->tag());
  }
  // Pairs sort by label first, and labels are unique as map keys, so the names never decide the
  // order.
  std::sort(labelled.begin(), labelled.end());
  std::vector<std::string> names;
  names.reserve(_tag_to_label.size());
  for (auto& [label, name] : labelled) {
    names.push_back(std::move(name));
  }
  std::vector<std::string> unlabelled;
  for (const auto& [name, label] : _tag_to_label) {
    // A label of 0 does not tell the two kinds apart, so a name counts as labelled only if its
    // label leads back to it. With "NAME" labelled 0 and "X" unlabelled, both map to 0, but label
    // 0 belongs to "NAME", so only "X" is collected. The contains test guards at() when there is
    // no labelled tag.
    if (!_label_to_tag.contains(label) || _label_to_tag.at(label)->tag() != name) {
      unlabelled.push_back(name);
    }
  }
  std::sort(unlabelled.begin(), unlabelled.end());
  names.insert(names.end(), unlabelled.begin(), unlabelled.end());
  return names;
}

void TagTracker::insertTokenTag(const std::string& token, const std::string& tag_name) {
  if (!_token_label_counter) {
    throw std::logic_error(
        "Cannot insert token tag pairs into a non-initialized token tag counter");
  }
  // An unknown name throws in tagToLabel before the counter is touched.
  _token_label_counter->addTokenLabel(token, tagToLabel(tag_name));
}

std::string TagTracker::getTokenEncoding(const std::string& token) const {
  if (!_token_label_counter) {
    throw std::logic_error("Cannot get token encoding from a non-initialized token tag counter");
  }
  return _token_label_counter->encodeToken(token);
}

TagTracker TagTracker::copyForCounting() const {
  // The member-wise copy still shares the counter through its pointer, so a counter of its own
  // must replace it. The tag objects stay shared.
  TagTracker copy = *this;
  if (_token_label_counter) {
    copy._token_label_counter = std::make_shared<TokenLabelCounter>(*_token_label_counter);
  }
  return copy;
}

ar::ArchivePtr TagTracker::toArchive() const {
  auto labels = ar::List::make();
  auto tags = ar::List::make();
  // One pass fills both lists, so their positions agree whatever order the map yields.
  for (const auto& [label, tag] : _label_to_tag) {
    labels->append(ar::u64(label));
    tags->append(tag->toArchive());
  }
  auto map = ar::Map::make();
  map->set("tag_to_label", ar::mapStrU32(_tag_to_label));
  map->set("label_to_tag_labels", labels);
  map->set("label_to_tag_tags", tags);
  if (_token_label_counter) {
    map->set("token_label_counter", _token_label_counter->toArchive());
  }
  return map;
}

}  // namespace kestrin::data::ner::utils
