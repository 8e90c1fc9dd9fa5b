/*
 * Checks how the activations of one token become its list of tag candidates, without running a
 * network. decode passes hand-written activations to decodeTokenTags, which picks the best labels
 * and applies the special treatment of the outside tag "O". The punctuation steps behind it,
 * forcePunctuationTag and isAllPunctuation, are also tested directly.
 */
#include "ner/model/TagDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::vorn::NER {
namespace {

const TagToLabel kTagToLabel = {{"O", 0}, {"B", 1}, {"I", 2}, {"E", 3}, {"S", 4}};
// Has to stay the exact inverse of kTagToLabel, as decode passes both maps along.
const LabelToTag kLabelToTag = {{0, "O"}, {1, "B"}, {2, "I"}, {3, "E"}, {4, "S"}};

// Activations by label; labels past the list are 0.
TagCandidates decode(std::vector<float> activations, uint32_t top_k,
                     const std::string& token = "12") {
  // Pads to five activations, one for each tag. The default token "12" is not punctuation, so the
  // override for punctuation stays out of the way.
  activations.resize(kTagToLabel.size(), 0.0f);
  return decodeTokenTags(VornVector::makeDenseVector(activations), token, top_k, kLabelToTag,
                         kTagToLabel);
}

TEST(TagDecoding, OutsideTagGivesWayOnlyWhenUncertain) {
  struct Case {
    std::string name;
    std::vector<float> activations;
    TagCandidates expected;
  };
  // "O" is dropped when it is best but below 0.9 and the runner-up has at least 0.05: 0.85 against
  // 0.10 yields B and I, while 0.9 or a runner-up of 0.04 keeps it. Equal scores go to the higher
  // label first, hence E (3) before I (2).
  const std::vector<Case> cases = {
      {"uncertain outside tag", {0.85f, 0.10f, 0.05f}, {{"B", 0.10f}, {"I", 0.05f}}},
      {"weak runner-up", {0.85f, 0.04f, 0.03f}, {{"O", 0.85f}, {"B", 0.04f}}},
      {"best at 0.9", {0.9f, 0.08f, 0.02f}, {{"O", 0.9f}, {"B", 0.08f}}},
      {"runner-up at 0.05", {0.85f, 0.05f, 0.04f}, {{"B", 0.05f}, {"I", 0.04f}}},
      {"other best tag", {0.30f, 0.60f, 0.10f}, {{"B", 0.60f}, {"O", 0.30f}}},
      {"other best, weak rest", {0.0f, 0.60f, 0.01f}, {{"B", 0.60f}, {"I", 0.01f}}},
      {"equal probabilities", {0.1f, 0.3f, 0.3f, 0.3f}, {{"E", 0.3f}, {"I", 0.3f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.activations, 2), c.expected) << c.name;
  }
}

TEST(TagDecoding, PunctuationTokensGetTheOutsideTag) {
  struct Case {
    std::string token;
    uint32_t top_k;
    TagCandidates expected;
  };
  // "O" ranks fourth here. For "?!" with top_k 2 the candidates are B and I; "O" enters at 1.0 and
  // I, the weaker one, makes room.
  const std::vector<float> outside_last = {0.05f, 0.5f, 0.3f, 0.15f};
  const std::vector<Case> cases = {
      {",", 1, {{"O", 1.0f}}},
      {"?!", 2, {{"O", 1.0f}, {"B", 0.5f}}},
      {"a,", 1, {{"B", 0.5f}}},
      {"", 1, {{"B", 0.5f}}},
      // The outside tag is a candidate already: it moves first, the rest keep
      // their order and the least probable is cut.
      {".", 4, {{"O", 1.0f}, {"B", 0.5f}, {"I", 0.3f}, {"E", 0.15f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(outside_last, c.top_k, c.token), c.expected) << c.token;
  }
}

TEST(TagDecoding, ForcePunctuationTagKeepsTheLength) {
  TagCandidates empty;
  forcePunctuationTag(",", empty, "O");
  EXPECT_TRUE(empty.empty());

  // This list runs from least to most probable, the reverse of what decode returns. An "O" already
  // present is replaced at the end; otherwise the first entry is given up.
  TagCandidates candidates = {{"I", 0.1f}, {"O", 0.2f}, {"B", 0.7f}};
  forcePunctuationTag("--", candidates, "O");
  EXPECT_EQ(candidates, (TagCandidates{{"I", 0.1f}, {"B", 0.7f}, {"O", 1.0f}}));

  candidates = {{"I", 0.1f}, {"B", 0.7f}};
  forcePunctuationTag("!", candidates, "O");
  EXPECT_EQ(candidates, (TagCandidates{{"B", 0.7f}, {"O", 1.0f}}));
}

TEST(TagDecoding, IsAllPunctuation) {
  // An empty token does not count as punctuation, and neither do bytes outside ASCII: "\xc2\xa1"
  // is an inverted exclamation mark in UTF-8.
  const std::vector<std::pair<std::string, bool>> cases = {
      {",", true},  {"?!", true},  {"{}~`", true},      {"", false},          {"a,", false},
      {" ", false}, {"1.", false}, {"\xc2\xa1", false}, {",\xc2\xa1", false},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(isAllPunctuation(token), expected) << token;
  }
}

TEST(TagDecoding, TopKCountsCandidates) {
  const std::vector<float> activations = {0.02f, 0.5f, 0.2f, 0.18f, 0.1f};
  EXPECT_EQ(decode(activations, 1), (TagCandidates{{"B", 0.5f}}));
  EXPECT_EQ(decode(activations, 3), (TagCandidates{{"B", 0.5f}, {"I", 0.2f}, {"E", 0.18f}}));
  for (uint32_t top_k : {0u, 6u}) {
    EXPECT_THROW(decode(activations, top_k), std::invalid_argument) << top_k;
  }
}

}  // namespace
}  // namespace kestrin::vorn::NER
