/*
 * Kills a process with SIGKILL while it indexes and checks that the database holds whole batches
 * and nothing in between. The writer is this same test binary, started again with a filter that
 * picks the writer test and a variable that names the directory. A marker file tells the parent
 * when loading is done. The rounds share one directory, so each writer continues from what the
 * last kill left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/RawStore.h"
#include "search/TempDirectory.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/on_disk/StoredBytes.h"
#include "utils/random/Random.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrin::search {
namespace {

constexpr const char* kWriterDirVariable = "KESTRIN_ON_DISK_WRITER_DIR";
// Shared by the writer and the checker: with 10 documents to a batch, a count such as 25 would
// reveal a torn one.
constexpr uint64_t kBatch = 10;

IndexConfig writerConfig() {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  return config;
}

// Document 9 becomes "u9 shared w2": a token of its own to find it by, one that all documents
// have, and one of seven.
std::string docText(DocId id) {
  return "u" + std::to_string(id) + " shared w" + std::to_string(id % 7);
}

// Written by the writer once its load is done, so that the kill falls
// inside indexing however long the process takes to start and load.
std::string loadedMarker(const std::string& dir) { return dir + ".loaded"; }

// Gives up after 6000 waits of 10 ms, about a minute.
bool waitForLoad(const std::string& dir) {
  for (int tries = 0; tries < 6000; tries++) {
    if (std::filesystem::exists(loadedMarker(dir))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Not a test of its own: the body of the writer process that the test below
// starts and kills. It indexes batches until it is killed.
TEST(OnDiskIndexCrash, Writer) {
  const char* dir = std::getenv(kWriterDirVariable);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the writer process of BatchesAreWholeAfterSigkill";
  }
  auto index = OnDiskIndex::load(dir, false);
  std::ofstream(loadedMarker(dir)).put('1');
  // Ids run from 1 without gaps, so a size of 30 means the next batch starts at 31. The loop has
  // no end of its own.
  for (uint64_t next = index->size() + 1;; next += kBatch) {
    std::vector<DocId> ids;
    std::vector<std::string> docs;
    for (DocId id = next; id < next + kBatch; id++) {
      ids.push_back(id);
      docs.push_back(docText(id));
    }
    index->index(ids, docs);
  }
}

// Returns the process id without waiting. The strings behind the argument and environment pointers
// are locals, so they must live until posix_spawn returns.
pid_t startWriter(const std::string& dir) {
  std::string filter = "--gtest_filter=OnDiskIndexCrash.Writer";
  std::string variable = std::string(kWriterDirVariable) + "=" + dir;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    environment.push_back(*entry);
  }
  environment.push_back(variable.data());
  // Both pointer arrays must end in a null pointer.
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Keeps the child's test output out of the parent's.
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, environment.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

// Checks what a killed writer left; returns the number of documents.
uint64_t checkConsistent(const std::string& dir) {
  uint64_t n_docs = 0;
  {
    // This scope closes the raw store before the index is loaded from the same directory.
    testing::RawStore store(dir);
    uint64_t doc_keys = 0;
    uint64_t sum_lengths = 0;
    for (const auto& [key, value] : store.entries(testing::RawStore::kCounters)) {
      // A document key is 'D' and eight more bytes. The size test keeps out named counters such as
      // "n_docs".
      if (key.size() == 9 && key[0] == 'D') {
        doc_keys++;
        sum_lengths += stored_bytes::decode<uint64_t>(value);
      }
    }
    n_docs = stored_bytes::decode<uint64_t>(*store.get(testing::RawStore::kCounters, "n_docs"));
    EXPECT_EQ(n_docs, doc_keys);
    EXPECT_EQ(
        stored_bytes::decode<uint64_t>(*store.get(testing::RawStore::kCounters, "sum_doc_lens")),
        sum_lengths);
    EXPECT_EQ(n_docs % kBatch, 0U);
    // With the count already matched, finding each id from 1 to n_docs also rules out stray
    // documents.
    for (DocId id = 1; id <= n_docs; id++) {
      EXPECT_TRUE(store.get(testing::RawStore::kCounters, stored_bytes::docKey(id)).has_value())
          << id;
    }
  }
  auto index = OnDiskIndex::load(dir, true);
  EXPECT_EQ(index->size(), n_docs);
  // Token ids are 32-bit hashes, so a few unique tokens share their id.
  for (DocId id = 1; id <= n_docs; id++) {
    auto found = index->query("u" + std::to_string(id), 4, false);
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [id](const DocScore& doc) {
      return doc.first == id;
    })) << id;
  }
  return n_docs;
}

TEST(OnDiskIndexCrash, BatchesAreWholeAfterSigkill) {
  testing::TempDirectory temp;
  std::string dir = temp.path("index");
  std::make_shared<OnDiskIndex>(dir, writerConfig(), false, true);
  std::mt19937 generator(5);
  uint64_t n_docs = 0;
  for (int round = 0; round < 5; round++) {
    // A marker from the round before would end the wait before the new writer has loaded.
    std::filesystem::remove(loadedMarker(dir));
    pid_t writer = startWriter(dir);
    // Must stop here on 0, because kill with process id 0 signals the caller's whole process
    // group.
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(waitForLoad(dir)) << "the writer did not load within a minute";
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random::uniformInt<int>(generator, 150, 600)));
    kill(writer, SIGKILL);
    int status = 0;
    // Waits until the writer is really gone before its database is opened, and collects its
    // status.
    waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    uint64_t now = checkConsistent(dir);
    // Documents found after an earlier kill must survive the later ones.
    EXPECT_GE(now, n_docs);
    n_docs = now;
  }
  // An empty index would pass all the checks above.
  EXPECT_GT(n_docs, 0U) << "the writer never got to index";
}

}  // namespace
}  // namespace kestrin::search
