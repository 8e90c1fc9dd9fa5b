/*
 * Tests the two-way mapping between tag names and numeric labels, along with the optional counter
 * that turns a token's past labels into features. Tags get labels in the order they are
 * registered, while ignored names share label 0 and add no label of their own. Adding a labelled
 * tag also widens the counter, so the two must agree on the number of labels, and loading an
 * archive checks this. The error tests also confirm that a refused call leaves the tracker as it
 * was.
 */
#include "ner/TagTracker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "ner/NerLearnedTag.h"
#include "ner/TagFromName.h"

namespace kestrin::data::ner::utils {
namespace {

using testing::expectError;

// Gives "O" label 0 and "NAME" label 1, with "EMAIL" as an ignored name. Without bins the tracker
// has no counter.
TagTracker nameTracker(std::optional<uint32_t> bins = std::nullopt) {
  return TagTracker({getLearnedTagFromName("O"), getLearnedTagFromName("NAME")}, {"EMAIL"}, bins);
}

TEST(TagTracker, LabelsInRegistrationOrder) {
  const TagTracker tracker = nameTracker();
  EXPECT_EQ(tracker.tagToLabel("O"), 0u);
  EXPECT_EQ(tracker.tagToLabel("NAME"), 1u);
  // An ignored name resolves to the label of "O" instead of being unknown, so two names lead to
  // label 0 but only "O" comes back from it.
  EXPECT_EQ(tracker.tagToLabel("EMAIL"), 0u);
  EXPECT_EQ(tracker.numLabels(), 2u);
  EXPECT_EQ(tracker.labelToTag(1)->tag(), "NAME");
  EXPECT_FALSE(tracker.hasTokenLabelCounter());
  expectError<std::invalid_argument>([&] { tracker.labelToTag(2); },
                                     "label '2' not found in the list of labels.");
  expectError<std::invalid_argument>([&] { tracker.tagToLabel("X"); },
                                     "tag 'X' not found in the list of tags.");
  std::map<uint32_t, std::string> labelled;
  tracker.forEachLabelledTag(
      [&](uint32_t label, const NerTagPtr& tag) { labelled.emplace(label, tag->tag()); });
  EXPECT_EQ(labelled, (std::map<uint32_t, std::string>{{0, "O"}, {1, "NAME"}}));
}

TEST(TagTracker, RefusesADuplicateNameUnchanged) {
  TagTracker tracker = nameTracker();
  // Labelled and ignored names share one namespace, so both are refused, whether or not the new
  // tag asks for a label.
  for (const std::string name : {"NAME", "EMAIL"}) {
    for (bool assign_label : {true, false}) {
      expectError<std::invalid_argument>(
          [&] { tracker.addTag(getLearnedTagFromName(name), assign_label); },
          "Cannot insert the tag: " + name + ". Tag already exists");
    }
  }
  // Checked after four refused calls: none of them may have used up a label or moved an existing
  // one.
  EXPECT_EQ(tracker.numLabels(), 2u);
  EXPECT_EQ(tracker.tagToLabel("NAME"), 1u);
  EXPECT_THROW(TagTracker({getLearnedTagFromName("O"), getLearnedTagFromName("O")}, {}, {}),
               std::invalid_argument);
}

TEST(TagTracker, CounterOperations) {
  TagTracker without = nameTracker();
  // Using a counter that was not set up is a logic_error, unlike the invalid_argument thrown for
  // an unknown tag.
  expectError<std::logic_error>(
      [&] { without.insertTokenTag("john", "NAME"); },
      "Cannot insert token tag pairs into a non-initialized token tag counter");
  expectError<std::logic_error>(
      [&] { without.getTokenEncoding("john"); },
      "Cannot get token encoding from a non-initialized token tag counter");
  // Zero bins means no counter, the same as passing no value.
  EXPECT_FALSE(nameTracker(0).hasTokenLabelCounter());

  TagTracker tracker = nameTracker(10);
  ASSERT_TRUE(tracker.hasTokenLabelCounter());
  tracker.insertTokenTag("john", "NAME");
  tracker.insertTokenTag("mail", "EMAIL");
  expectError<std::invalid_argument>([&] { tracker.insertTokenTag("john", "X"); },
                                     "tag 'X' not found in the list of tags.");
  // A feature is label * bins + bin. The one "NAME" count puts label 0 at 0 and label 1 at 1 * 10
  // + 10 = 20. The refused "X" above has left no trace.
  EXPECT_EQ(tracker.getTokenEncoding("john"), " ratio_label_0 ratio_label_20");
  // The new label has to reach tokens counted earlier: both gain a third feature with share zero,
  // 2 * 10 + 0 = 20.
  tracker.addTag(getLearnedTagFromName("LOCATION"), true);
  EXPECT_EQ(tracker.getTokenEncoding("john"), " ratio_label_0 ratio_label_20 ratio_label_20");
  // "mail" was counted under the ignored "EMAIL", so its full share sits at label 0.
  EXPECT_EQ(tracker.getTokenEncoding("mail"), " ratio_label_10 ratio_label_10 ratio_label_20");
  tracker.insertTokenTag("john", "LOCATION");
  // One count each for labels 1 and 2 gives halves: 10 + 5 = 15 and 20 + 5 = 25.
  EXPECT_EQ(tracker.getTokenEncoding("john"), " ratio_label_0 ratio_label_15 ratio_label_25");
  // Without a label the tag is known by name only, and the number of labels stays at three.
  tracker.addTag(getLearnedTagFromName("PHONE"), false);
  EXPECT_EQ(tracker.numLabels(), 3u);
}

TEST(TagTracker, ArchiveRoundTrip) {
  for (const std::optional<uint32_t> bins :
       {std::optional<uint32_t>(), std::optional<uint32_t>(4)}) {
    TagTracker tracker(
        {getLearnedTagFromName("O"), getLearnedTagFromName("SSN"), getLearnedTagFromName("NAME")},
        {"EMAIL", "IBAN"}, bins);
    if (bins) {
      tracker.insertTokenTag("john", "NAME");
      tracker.insertTokenTag("john", "O");
    }
    const auto archive = tracker.toArchive();
    // The key is written only when there is a counter, so its presence tells the reader whether to
    // restore one.
    EXPECT_EQ(archive->contains("token_label_counter"), bins.has_value());
    const TagTracker copy(*archive);
    EXPECT_EQ(copy.hasTokenLabelCounter(), bins.has_value());
    EXPECT_EQ(copy.numLabels(), 3u);
    for (const std::string name : {"O", "SSN", "NAME", "EMAIL", "IBAN"}) {
      EXPECT_EQ(copy.tagToLabel(name), tracker.tagToLabel(name)) << name;
    }
    for (uint32_t label = 0; label < 3; label++) {
      EXPECT_EQ(copy.labelToTag(label)->toArchive()->getAs<std::string>("tag"),
                tracker.labelToTag(label)->tag());
    }
    // "SSN" was registered second, hence label 1. Its sizes and pattern show that the full
    // definition is archived, not just the name.
    const auto ssn = std::dynamic_pointer_cast<NerLearnedTag>(copy.labelToTag(1));
    ASSERT_TRUE(ssn);
    EXPECT_EQ(ssn->invalidSizes(), (std::unordered_set<uint32_t>{1, 6, 8}));
    EXPECT_TRUE(ssn->validationPattern());
    if (bins) {
      EXPECT_EQ(copy.getTokenEncoding("john"), tracker.getTokenEncoding("john"));
      // With 4 bins, "O" and "NAME" hold half each: 0 + 2 = 2, 4 + 0 = 4 and 8 + 2 = 10.
      EXPECT_EQ(copy.getTokenEncoding("john"), " ratio_label_2 ratio_label_4 ratio_label_10");
    }
  }
}

// The archive of a tracker labelling "O" and "NAME", with its lists edited.
ar::ArchivePtr trackerArchive(std::vector<uint64_t> labels, size_t num_tags,
                              ar::ArchivePtr counter = nullptr) {
  auto map = ar::Map::make();
  // This map stays valid, so a refusal comes from the two lists or the counter. The lists are
  // parallel: entry i of one belongs to entry i of the other.
  map->set("tag_to_label", ar::mapStrU32({{"O", 0}, {"NAME", 1}}));
  auto label_list = ar::List::make();
  for (uint64_t label : labels) {
    label_list->append(ar::u64(label));
  }
  auto tag_list = ar::List::make();
  for (size_t i = 0; i < num_tags; i++) {
    tag_list->append(getLearnedTagFromName(i == 0 ? "O" : "NAME")->toArchive());
  }
  map->set("label_to_tag_labels", label_list);
  map->set("label_to_tag_tags", tag_list);
  // A null counter leaves the key out, which makes the archive one of a tracker without a counter.
  if (counter) {
    map->set("token_label_counter", std::move(counter));
  }
  return map;
}

TEST(TagTracker, RefusesCorruptArchives) {
  // The unedited archive must load, or the refusals below would prove nothing.
  EXPECT_EQ(TagTracker(*trackerArchive({0, 1}, 2)).numLabels(), 2u);
  expectError<std::out_of_range>(
      [] {
        TagTracker{*trackerArchive({0, 1}, 1)};
      },
      "Cannot access element 1 in list of size 1.");
  // The lists have equal length here, but the second tag claims a label already taken, which would
  // leave label 1 without a tag.
  expectError<std::invalid_argument>(
      [] {
        TagTracker{*trackerArchive({0, 0}, 2)};
      },
      "Corrupt archive: tag tracker holds the label 0 twice.");
  EXPECT_EQ(
      TagTracker(*trackerArchive({0, 1}, 2, ner::TokenLabelCounter(5, 2).toArchive())).numLabels(),
      2u);
  // Such a counter would emit three features per token where the tracker has two labels.
  expectError<std::invalid_argument>(
      [] {
        TagTracker{*trackerArchive({0, 1}, 2, ner::TokenLabelCounter(5, 3).toArchive())};
      },
      "Corrupt archive: token label counter has 3 labels for a tag tracker of 2.");
}

}  // namespace
}  // namespace kestrin::data::ner::utils
