#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "ner/Candidates.h"

namespace kestrin::data::ner {

class NerTag;
using NerTagPtr = std::shared_ptr<NerTag>;

// One entity class a token can carry, with the checks a predicted
// occurrence must pass. Tags are immutable and shared.
class NerTag {
 public:
  // Demotes, in place, the occurrences of this tag in one sentence's
  // candidates that fail its checks; `tokens` holds one token per list.
  virtual void processTags(SentenceCandidates& candidates,
                           const std::vector<std::string>& tokens) const = 0;

  virtual std::string tag() const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  virtual ~NerTag() = default;

  virtual bool equals(const NerTag& other) const { return tag() == other.tag(); }

  virtual size_t hash() const { return std::hash<std::string>{}(tag()); }

  // Rebuilds a tag by its archived "type" kind number.
  static NerTagPtr fromArchive(const ar::Archive& archive);
};

}  // namespace kestrin::data::ner
