// Named-entity recognition archives. The first byte picks the class: 0 tag
// tracker (its tags and token-label counter), 1 unigram tokenisation
// transformation (its feature processor and tokenizers), 2 learned tagger,
// or its front object when the tree names a backend "type".

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/columns/ArrayColumn.h"
#include "ner/TagTracker.h"
#include "ner/features/NerTokenizerUnigram.h"
#include "ner/model/Ner.h"
#include "ner/model/NerVornModel.h"
#include "utils/Ascii.h"

namespace kestrin::fuzz {
namespace {

// Rebuilds one tagging object from an archive tree, writes it back and runs it on small fixed
// input. fuzzNer drops the selector byte, parses the rest once and hands the object or its tree to
// a helper. The helpers share these six tokens; the learned taggers get digit strings instead.
const std::vector<std::string> kSentence = {"John", "Smith", "paid", "4111-1111", "in", "NY."};

void useTagTracker(const data::ner::utils::TagTracker& tracker) {
  writeTree(tracker.toArchive());
  std::optional<data::ner::utils::TagTracker> counted;
  if (tracker.hasTokenLabelCounter()) {
    // The tracker is const, so token counts go into a copy and the tracker being walked stays
    // unchanged.
    counted.emplace(tracker.copyForCounting());
  }
  tracker.forEachLabelledTag([&](uint32_t label, const data::ner::NerTagPtr& tag) {
    tracker.tagToLabel(tag->tag());
    data::ner::SentenceCandidates candidates(kSentence.size(), {{tag->tag(), 0.9F}, {"O", 0.1F}});
    tag->processTags(candidates, kSentence);
    if (counted) {
      // The remainder keeps whatever label the archive holds inside the sentence: label 8 gives 8
      // % 6 = 2, the token "paid".
      counted->insertTokenTag(kSentence[label % kSentence.size()], tag->tag());
    }
  });
  if (counted) {
    for (const auto& token : kSentence) {
      counted->getTokenEncoding(token);
      // Also asks for a spelling that was not inserted, such as "john" for "John".
      counted->getTokenEncoding(ascii::toLower(token));
    }
  }
}

void useUnigram(const ar::Archive& tree) {
  const data::NerTokenizerUnigram unigram(tree);
  writeTree(unigram.toArchive());
  data::ColumnMap::NamedColumns columns;
  // Column names come from the tree itself, so the input columns carry the names the archive
  // chose.
  columns.emplace(tree.getAs<std::string>("tokens_column"),
                  data::ArrayColumn<std::string>::make({kSentence, {}}));
  if (auto target = tree.getOpt<std::string>("target_column")) {
    columns.emplace(*target, data::ArrayColumn<std::string>::make(
                                 {std::vector<std::string>(kSentence.size(), "O"), {}}));
  }
  unigram.applyStateless(data::ColumnMap(std::move(columns)));
}

void useTagger(const vorn::NER::NerVornModel& tagger) {
  writeTree(tagger.toArchive());
  tagger.getTags({{"1", "2 3", "4"}, {}, {"5"}}, 1);
}

void fuzzNer(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  const ar::ArchivePtr tree = treeOf(bytes.substr(1));
  // The cast matters where char is signed: byte 0xFF gives 255 % 3 = 0, whereas -1 % 3 would be -1
  // and fall to the default.
  switch (static_cast<uint8_t>(bytes[0]) % 3) {
    case 0:
      useTagTracker(data::ner::utils::TagTracker(*tree));
      break;
    case 1:
      useUnigram(*tree);
      break;
    default:
      if (tree->contains("type")) {
        const auto ner = vorn::NER::NER::fromArchive(*tree);
        writeTree(ner->toArchive());
        ner->getNerTags({{"1", "2 3"}, {}}, 1);
      } else {
        useTagger(*vorn::NER::NerVornModel::fromArchive(*tree));
      }
      break;
  }
}

const Registration kTarget("ner", fuzzNer);

}  // namespace
}  // namespace kestrin::fuzz
