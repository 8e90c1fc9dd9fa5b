/*
 * Tests the NER wrapper around a tagging backend: saving and loading through trees, streams and
 * files, building it from a pretrained file with new columns and tags, and sharing the backend
 * between copies. Models are compared by the tags and scores they give for the same sentences, or
 * by their saved bytes. Tests that write files use a fixture with a directory of its own.
 */
#include "ner/model/Ner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "ner/TestTaggers.h"

namespace kestrin::vorn::NER {
namespace {

using testing::expectError;
using Sentences = std::vector<std::vector<std::string>>;

const Sentences kSentences = {{"1", "2 3", "59"}, {"7"}};

// Gives each test an empty directory and removes it with all its files afterwards, even when a
// check failed.
class NerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    _dir = std::filesystem::temp_directory_path() /
           ("ner_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::string path(const std::string& name) const { return (_dir / name).string(); }

  std::filesystem::path _dir;
};

std::string bytesOf(const NER& ner) {
  std::stringstream stream;
  ner.saveStream(stream);
  return stream.str();
}

std::string readFile(const std::string& path) {
  // Binary mode and the stream buffer iterator deliver every byte as it is; formatted reading
  // would skip whitespace bytes.
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), {}};
}

TEST(Ner, ArchiveHoldsTheTypeAndTheBackend) {
  const NER ner(test_taggers::tagger());
  const ar::ArchivePtr tree = ner.toArchive();
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree->map()) {
    keys.push_back(key);
  }
  // Exactly two keys, so an entry added to the tree has to be added here too.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "vorn_ner");
  EXPECT_TRUE(tree->get("ner_backend_model")->map().size() > 0);

  // The tree goes through bytes and back, so the test covers what a stored model goes through and
  // not just the tree in memory.
  std::stringstream bytes;
  ar::serialize(tree, bytes);
  const auto loaded = NER::fromArchive(*ar::deserialize(bytes));
  EXPECT_EQ(loaded->getNerTags(kSentences, 2), ner.getNerTags(kSentences, 2));
  // shared_from_this works only on an object owned by a shared_ptr and throws otherwise, so this
  // checks how fromArchive creates it.
  EXPECT_EQ(loaded->shared_from_this(), loaded);
}

TEST(Ner, RefusesOtherBackendTypesExactlyAsRead) {
  const NER ner(test_taggers::tagger());
  // The type is compared as it is, without folding case or trimming: a trailing space or a missing
  // letter is enough to refuse it. The backend entry is valid, so only the type can cause the
  // error.
  for (const std::string type : {"Vorn_ner", "vorn_ner ", "", "vorn_ne"}) {
    auto tree = ar::Map::make();
    tree->set("type", ar::str(type));
    tree->set("ner_backend_model", ner.toArchive()->get("ner_backend_model"));
    expectError<std::invalid_argument>([&] { NER::fromArchive(*tree); },
                                       "Cannot load a NER backend of type: " + type);
  }
  EXPECT_THROW(NER(nullptr), std::invalid_argument);
}

TEST_F(NerFiles, SavedFilesArePickledBytesAndLoadBack) {
  const NER ner(test_taggers::tagger());
  const std::string file = path("tagger.ner");
  { std::ofstream(file) << std::string(100000, 'x'); }
  // The file already holds 100000 bytes of "x". Saving has to replace them, because any left at
  // the end would make the files differ.
  ner.save(file);
  // Compared as a flag: the bytes are too long to print.
  EXPECT_TRUE(readFile(file) == bytesOf(ner));

  const auto loaded = NER::load(file);
  EXPECT_EQ(loaded->type(), "vorn_ner");
  EXPECT_EQ(loaded->getTokensColumn(), "source");
  EXPECT_EQ(loaded->getTagsColumn(), "target");
  EXPECT_EQ(loaded->getNerTags(kSentences, 1), ner.getNerTags(kSentences, 1));

  const std::string missing = path("missing.ner");
  expectError<std::runtime_error>([&] { NER::load(missing); },
                                  "Unable to open input file '" + missing + "'");
  expectError<std::runtime_error>(
      [&] {
        // The constructor for pretrained files reports a missing file with the same message as
        // load.
        NER(missing, "a", "b", {{"O", 0}});
      },
      "Unable to open input file '" + missing + "'");
  // A failed load must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(NerFiles, PretrainedTaggersTakeTheGivenColumnsAndTags) {
  const std::string file = path("pretrained.ner");
  NER(test_taggers::tagger()).save(file);
  const std::string before = readFile(file);

  // The columns and tags given here take the place of those saved with the tagger.
  const NER ner(file, "words", "labels", {{"O", 0}, {"PER", 1}, {"LOC", 2}});
  EXPECT_EQ(ner.getTokensColumn(), "words");
  EXPECT_EQ(ner.getTagsColumn(), "labels");
  // Asks for three tags per token, as many as the new map has; each must be one of its names and
  // none from the old tagger.
  for (const auto& sentence : ner.getNerTags(kSentences, 3)) {
    for (const auto& token : sentence) {
      for (const auto& [tag, probability] : token) {
        EXPECT_TRUE(tag == "O" || tag == "PER" || tag == "LOC") << tag;
      }
    }
  }
  // Building a new tagger from the file only reads it.
  EXPECT_TRUE(readFile(file) == before);

  // The file is missing too, yet the error is about the empty map, so the tags are checked before
  // the file is opened.
  expectError<std::invalid_argument>([&] { NER(path("missing"), "a", "b", {}); },
                                     "Invalid parameter: tag_to_label must not be empty.");
}

TEST(Ner, CopiesShareTheirBackend) {
  const auto first = std::make_shared<NER>(test_taggers::tagger());
  // Copied by value from the object, so the copy has no link to `first` but the backend inside.
  const NER copy = *first;
  const auto before = copy.getNerTags(kSentences, 2);
  std::vector<std::string> lines;
  for (int i = 0; i < 50; i++) {
    lines.push_back(R"({"source": ["1", "7", "59"], "target": ["O", "ENT", "O"]})");
  }
  first->train(std::make_shared<kestrin::testing::VectorDataSource>(lines), 0.05, 3, 16, {"loss"},
               nullptr, {});
  // Only `first` was trained, but the copy's results change with it. Anyone who needs the old
  // behaviour cannot keep it by copying.
  EXPECT_NE(copy.getNerTags(kSentences, 2), before);
  expectError<std::invalid_argument>([&] { first->train(nullptr, 0.01, 1, 8, {}, nullptr, {}); },
                                     "Cannot train from a null data source.");
}

}  // namespace
}  // namespace kestrin::vorn::NER
