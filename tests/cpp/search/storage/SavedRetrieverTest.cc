/*
 * Checks what happens when a retriever constructor is pointed at a folder that already holds
 * files: it reopens the folder, refuses it with a set message, or makes a new retriever there. Two
 * tables keyed by name drive the tests: folders() fills a directory, and constructors() then opens
 * the same path and reports the document count. A refusal must also leave the folder's contents
 * equal to a snapshot, which therefore has to be taken after all set-up, deliberate damage
 * included. Names in the case lists must match the table keys, because at() throws on an unknown
 * one.
 */
#include "search/storage/SavedRetriever.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/FinetunableRetriever.h"
#include "search/FolderContents.h"
#include "search/TempDirectory.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/sharded/ShardedRetriever.h"
#include "search/tokenizers/DefaultTokenizer.h"

namespace kestrin::search {
namespace {

namespace fs = std::filesystem;

// With two documents to a shard, the three in kDocs need a second shard, which the damage test
// relies on when it looks for shard_1.
IndexConfig plainConfig() {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  config.shard_size = 2;
  return config;
}

// Differs from plainConfig() in the first tokenizer argument alone, so a refusal can be put down
// to the tokenizer.
IndexConfig stemmingConfig() {
  IndexConfig config = plainConfig();
  config.tokenizer = DefaultTokenizer::make(true, true);
  return config;
}

const std::vector<DocId> kIds = {1, 2, 3};
const std::vector<std::string> kDocs = {"apple pie", "pear tart", "plum jam"};

// Each constructor over `path`, returning the number of documents it then
// holds.
using Constructor = std::function<uint64_t(const std::string& path, const IndexConfig& config)>;

// Each lambda builds a temporary that is destroyed by the time it returns, so the retriever is
// gone before the caller inspects or edits the folder. The values 0.6, 20 and 10 match those in
// folders(), so a plain reopen brings no change of parameters.
const std::map<std::string, Constructor>& constructors() {
  static const std::map<std::string, Constructor> kConstructors = {
      {"OnDiskIndex",
       [](const std::string& path, const IndexConfig& config) {
         return OnDiskIndex(path, config, /* read_only= */ false, /* write_metadata= */ true)
             .size();
       }},
      {"ShardedRetriever",
       [](const std::string& path, const IndexConfig& config) {
         return ShardedRetriever(config, path).size();
       }},
      {"FinetunableRetriever",
       [](const std::string& path, const IndexConfig& config) {
         return FinetunableRetriever(0.6, 20, 10, config, path).size();
       }},
  };
  return kConstructors;
}

// Folders holding each kind of saved retriever with kDocs, made with
// plainConfig().
const std::map<std::string, std::function<void(const std::string&)>>& folders() {
  static const std::map<std::string, std::function<void(const std::string&)>> kFolders = {
      {"on-disk index",
       [](const std::string& path) {
         OnDiskIndex(path, plainConfig(), false, true).index(kIds, kDocs);
       }},
      {"sharded retriever",
       [](const std::string& path) { ShardedRetriever(plainConfig(), path).index(kIds, kDocs); }},
      {"saved in-memory sharded retriever",
       [](const std::string& path) {
         // Built without a path and written only by save(). The case table expects
         // ShardedRetriever to refuse this folder as having another configuration, although both
         // sides use plainConfig().
         ShardedRetriever retriever(plainConfig());
         retriever.index(kIds, kDocs);
         fs::create_directories(path);
         retriever.save(path);
       }},
      {"finetunable retriever",
       [](const std::string& path) {
         FinetunableRetriever(0.6, 20, 10, plainConfig(), path).index(kIds, kDocs);
       }},
      {"saved in-memory finetunable retriever",
       [](const std::string& path) {
         FinetunableRetriever retriever(0.6, 20, 10, plainConfig());
         retriever.index(kIds, kDocs);
         retriever.save(path);
       }},
      {"metadata of another kind",
       [](const std::string& path) {
         fs::create_directories(path);
         // Holds a real configuration under "settings" but nothing else, so a constructor must not
         // take the folder for its own just because a configuration can be read from it.
         auto metadata = ar::Map::make();
         metadata->set("settings", plainConfig().toArchive());
         writeMetadata(path, metadata);
       }},
  };
  return kFolders;
}

std::string refusal(const std::string& path, const std::string& holds) {
  return "The directory '" + path + "' already holds " + holds;
}

// Each constructor reopens only a folder of what it makes itself, with its
// own configuration; every other folder is refused, naming what it holds
// and only calls Python has, and is left as it was.
TEST(SavedRetriever, ConstructorsReopenOnlyWhatTheyMake) {
  struct Case {
    std::string constructor;
    std::string folder;
    // Empty where the constructor reopens the folder.
    std::string refusal_tail;
  };
  const std::string on_disk =
      "an on-disk index; open it with OnDiskIndex.load, or choose a new "
      "directory.";
  const std::string sharded = "a sharded retriever; choose a new directory.";
  const std::string finetunable =
      "a finetunable retriever; open it with FinetunableRetriever.load, or choose a new "
      "directory.";
  const std::string other = "a metadata file that no keyword index wrote; choose a new directory.";
  // Three rows reopen, one for each constructor over the folder it made itself. For a folder of a
  // different kind the tail depends on what the folder holds, not on who asks: OnDiskIndex and
  // ShardedRetriever get the same text for a finetunable folder. The tails about another
  // configuration appear only where folder and constructor are of the same kind.
  const std::vector<Case> cases = {
      {"OnDiskIndex", "on-disk index", ""},
      {"OnDiskIndex", "sharded retriever", sharded},
      {"OnDiskIndex", "saved in-memory sharded retriever", sharded},
      {"OnDiskIndex", "finetunable retriever", finetunable},
      {"OnDiskIndex", "saved in-memory finetunable retriever", finetunable},
      {"OnDiskIndex", "metadata of another kind", other},
      {"ShardedRetriever", "on-disk index", on_disk},
      {"ShardedRetriever", "sharded retriever", ""},
      {"ShardedRetriever", "saved in-memory sharded retriever",
       "a sharded retriever with another configuration; choose a new directory."},
      {"ShardedRetriever", "finetunable retriever", finetunable},
      {"ShardedRetriever", "metadata of another kind", other},
      {"FinetunableRetriever", "on-disk index", on_disk},
      {"FinetunableRetriever", "sharded retriever", sharded},
      {"FinetunableRetriever", "finetunable retriever", ""},
      {"FinetunableRetriever", "saved in-memory finetunable retriever",
       "a finetunable retriever with another configuration; open it with "
       "FinetunableRetriever.load, or choose a new directory."},
      {"FinetunableRetriever", "metadata of another kind", other},
  };
  testing::TempDirectory dir;
  int made = 0;
  for (const auto& [constructor, folder, refusal_tail] : cases) {
    // A new folder for each row keeps a reopen in one row from changing what a later row sees.
    const std::string path = dir.path("folder" + std::to_string(made++));
    folders().at(folder)(path);
    // Taken before the constructor runs, as the baseline for a refusal. The reopening branch
    // compares only the document count.
    const auto stored = testing::folderContents(path);
    const std::string what = constructor + " over a " + folder;
    if (refusal_tail.empty()) {
      EXPECT_EQ(constructors().at(constructor)(path, plainConfig()), kDocs.size()) << what;
      continue;
    }
    testing::expectError<std::invalid_argument>(
        [&] { constructors().at(constructor)(path, plainConfig()); }, refusal(path, refusal_tail));
    EXPECT_EQ(testing::folderContents(path), stored) << what;
  }
}

// Stored documents are found through their tokens: another tokenizer is
// refused, other settings are taken with the documents kept.
TEST(SavedRetriever, OnlyAnotherTokenizerIsRefused) {
  // Maps each constructor to the folder it would normally reopen and to the message tail expected
  // once the tokenizer differs.
  const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {"OnDiskIndex",
       {"on-disk index",
        "an on-disk index with another configuration; open it with OnDiskIndex.load, or choose a "
        "new directory."}},
      {"ShardedRetriever",
       {"sharded retriever",
        "a sharded retriever with another configuration; choose a new directory."}},
      {"FinetunableRetriever",
       {"finetunable retriever",
        "a finetunable retriever with another configuration; open it with "
        "FinetunableRetriever.load, or choose a new directory."}},
  };
  IndexConfig other_settings = plainConfig();
  other_settings.shard_size = 2;
  other_settings.k1 = 2;
  testing::TempDirectory dir;
  for (const auto& [constructor, kind] : kinds) {
    const auto& [folder, tail] = kind;
    const std::string path = dir.path(constructor);
    folders().at(folder)(path);
    const auto stored = testing::folderContents(path);
    testing::expectError<std::invalid_argument>(
        [&] { constructors().at(constructor)(path, stemmingConfig()); }, refusal(path, tail));
    EXPECT_EQ(testing::folderContents(path), stored) << constructor;
    // Runs on the same folder straight after the refusal, so it also shows that the refused call
    // left the folder usable: all three documents are still counted.
    EXPECT_EQ(constructors().at(constructor)(path, other_settings), kDocs.size()) << constructor;
  }
  // The loop above left a finetunable folder here, made with 0.6, 20 and 10. Each round differs
  // from that start in one value, so {0.6, 21, 10} tries min_top_docs; the documents must stay and
  // the metadata must take the new values. The rounds share the folder, so the second also has to
  // bring lambda back from 0.5 to 0.6.
  const std::string path = dir.path("FinetunableRetriever");
  for (const auto& [lambda, min_top_docs, top_queries] :
       std::vector<std::tuple<float, uint32_t, uint32_t>>{
           {0.5, 20, 10}, {0.6, 21, 10}, {0.6, 20, 9}}) {
    EXPECT_EQ(FinetunableRetriever(lambda, min_top_docs, top_queries, plainConfig(), path).size(),
              kDocs.size());
    // Read back from the folder once the retriever is destroyed. The two counts are passed as
    // 32-bit values but read from the metadata as 64-bit ones.
    const auto metadata = readMetadata(path);
    EXPECT_EQ(metadata->getAs<float>("lambda"), lambda);
    EXPECT_EQ(metadata->getAs<uint64_t>("min_top_docs"), min_top_docs);
    EXPECT_EQ(metadata->getAs<uint64_t>("top_queries"), top_queries);
  }
}

// RocksDB keeps the name of its live manifest in CURRENT, followed by a newline; getline drops the
// newline, which would otherwise become part of the file name.
fs::path manifestOf(const std::string& database) {
  std::ifstream current(database + "/CURRENT");
  std::string name;
  std::getline(current, name);
  return fs::path(database) / name;
}

// A MANIFEST cut inside its last record is refused by every constructor's
// reopen as by load, before RocksDB could recover an older state and delete
// the files that the lost record added. Copies of a save hold flushed
// tables, which such a recovery would drop.
TEST(SavedRetriever, ReopeningADamagedDatabaseChangesNoFile) {
  struct Case {
    std::string constructor;
    // Relative to the saved folder, and empty where that folder is itself the database.
    std::string database;
  };
  const std::vector<Case> cases = {
      {"OnDiskIndex", ""},
      {"ShardedRetriever", "shard_1"},
      {"FinetunableRetriever", "primary/shard_0"},
      {"FinetunableRetriever", "secondary"},
      {"FinetunableRetriever", "id_map"},
  };
  testing::TempDirectory dir;
  int made = 0;
  for (const auto& [constructor, database] : cases) {
    // Both names carry the same number, since only the second line increments it: the first case
    // gets live0 and copy0.
    const std::string live = dir.path("live" + std::to_string(made));
    const std::string path = dir.path("copy" + std::to_string(made++));
    if (constructor == "OnDiskIndex") {
      OnDiskIndex index(live, plainConfig(), false, true);
      index.index(kIds, kDocs);
      index.save(path);
    } else if (constructor == "ShardedRetriever") {
      ShardedRetriever retriever(plainConfig(), live);
      retriever.index(kIds, kDocs);
      retriever.save(path);
    } else {
      FinetunableRetriever retriever(0.6, 20, 10, plainConfig(), live);
      retriever.index(kIds, kDocs);
      // Fine-tuning comes before the save, so the copy is of a retriever that has been both
      // indexed and fine-tuned.
      retriever.finetune({{1}, {2}}, {"crumble", "custard"});
      retriever.save(path);
    }
    const std::string damaged = database.empty() ? path : path + "/" + database;
    const auto manifest = manifestOf(damaged);
    // Stops the test on failure, because file_size() and resize_file() below would throw on a
    // missing file.
    ASSERT_TRUE(fs::exists(manifest)) << manifest;
    fs::resize_file(manifest, fs::file_size(manifest) - 1);
    // Taken after the cut, so the damage belongs to the baseline and only what the constructor
    // changes can show up as a difference.
    const auto before = testing::folderContents(path);
    try {
      constructors().at(constructor)(path, plainConfig());
      // Reached only if the constructor returns. An exception that is not a std::runtime_error
      // passes the handler below and fails the test as well.
      ADD_FAILURE() << constructor << " reopened a damaged " << damaged;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // The message ends with the step that failed, joined to the manifest path without a space:
      // "open" for the id map and "open database" for the other four cases.
      const std::string step = database == "id_map" ? "open" : "open database";
      EXPECT_EQ(message, "Corruption: MANIFEST ends inside a record: " + manifest.string() + step);
    }
    EXPECT_EQ(testing::folderContents(path), before) << constructor << " " << damaged;
  }
}

// A constructor stopped after writing its metadata leaves nothing to
// reopen, so the next one makes the retriever anew there.
TEST(SavedRetriever, AFolderOfMetadataAloneIsMadeAnew) {
  testing::TempDirectory dir;
  for (const std::string constructor : {"OnDiskIndex", "ShardedRetriever"}) {
    const std::string path = dir.path(constructor);
    constructors().at(constructor)(path, plainConfig());
    // Deletes whatever the constructor made beside its metadata, which recreates the state of one
    // that stopped early. The retriever itself was destroyed inside the lambda.
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.path().filename() != "metadata") {
        fs::remove_all(entry.path());
      }
    }
    // Without this precondition the count below would prove nothing, as an untouched empty index
    // would report 0 too.
    ASSERT_TRUE(holdsOnlyMetadata(path));
    EXPECT_EQ(constructors().at(constructor)(path, plainConfig()), 0U) << constructor;
    // The new retriever has put its own files beside the metadata again, so the folder no longer
    // counts as unfinished.
    EXPECT_FALSE(holdsOnlyMetadata(path));
  }
  // A path that does not exist gives false, not an error.
  EXPECT_FALSE(holdsOnlyMetadata(dir.path("missing")));
}

}  // namespace
}  // namespace kestrin::search
