/*
 * Checks that writeFile replaces a file whole or leaves the old one untouched, and that the two
 * escapers alter only the bytes they must. The fixture gives each test a fresh directory holding
 * one good file; savers then fail in different ways, and the directory is checked for the old
 * content and for leftovers. Refusals by the system come from /dev/full and from a forked child
 * under a file size limit, which sends its error text back through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cereal/types/vector.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "common/ExpectError.h"
#include "utils/SafeFileIO.h"
#include "utils/Utf8Escape.h"

namespace kestrin::util {
namespace {

namespace fs = std::filesystem;
using testing::expectError;

std::string contentsOf(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = fs::temp_directory_path() / ("kestrin_atomic_" + std::to_string(::getpid()));
    // The path depends only on the process id, so tests of one process share it and a reused id
    // may find old files there; it is emptied before use.
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    _target = _dir / "model";
    writeFile(_target, "model", [](std::ostream& output) { output << "good model"; });
  }
  void TearDown() override { fs::remove_all(_dir); }

  void expectOnlyTheGoodFile() {
    EXPECT_EQ(contentsOf(_target), "good model");
    // Exactly one entry means that no temporary file stayed beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir), fs::directory_iterator()), 1);
  }

  fs::path _dir;
  fs::path _target;
};

TEST_F(AtomicWrite, AFailedSaveKeepsThePreviousFileAndLeavesNoTemporary) {
  expectError<std::runtime_error>(
      [&] {
        writeFile(_target, "model", [](std::ostream& output) {
          output << std::string(100000, 'x');
          // The stream is marked bad without a system call having failed, so the expected message
          // stops after the path and gives no reason.
          output.setstate(std::ios::badbit);
        });
      },
      "Unable to write model to '" + _target.string() + "'");
  expectOnlyTheGoodFile();

  // A saver that throws half way: its own error passes through.
  expectError<std::logic_error>(
      [&] {
        writeFile(_target, "model", [](std::ostream& output) {
          output << std::string(200000, 'y');
          throw std::logic_error("stopped");
        });
      },
      "stopped");
  expectOnlyTheGoodFile();

  writeFile(_target, "model", [](std::ostream& output) { output << "better"; });
  EXPECT_EQ(contentsOf(_target), "better");
}

// A saver that writes its body in one piece through a binary archive, whose
// short write throws cereal's own error.
void writeLargeBody(std::ostream& output) {
  ar::BinaryOutputArchive archive(output);
  // 2^18 floats of 4 bytes make 1 MiB, well past the 100000-byte limit set below.
  archive(std::vector<float>(1 << 18, 1.0F));
}

// The message `writeFile(path, "model", writeLargeBody)` throws in a forked
// child whose files may grow to at most `limit` bytes ("" when it succeeds).
std::string failureUnderFileSizeLimit(const fs::path& path, rlim_t limit) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  // A file size limit binds the whole process, and an unprivileged process cannot raise a lowered
  // hard limit again, so only a child takes it on.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Writing past the limit then fails with EFBIG instead of killing.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit bounds{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &bounds);
    std::string message;
    try {
      writeFile(path, "model", writeLargeBody);
    } catch (const std::exception& error) {
      message = error.what();
    }
    // The child then leaves through _exit, so it never returns into the test body or cleans up the
    // directory that the parent still uses.
    ssize_t written = ::write(pipe_ends[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char chunk[256];
  // read returns 0 only once every write end is closed, so the loop relies on the parent having
  // closed its own copy and on the child exiting.
  for (ssize_t read = 0; (read = ::read(pipe_ends[0], chunk, sizeof(chunk))) > 0;) {
    message.append(chunk, static_cast<size_t>(read));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return message;
}

TEST_F(AtomicWrite, AFileTheSystemRefusesNamesTheTargetAndTheReason) {
  EXPECT_EQ(failureUnderFileSizeLimit(_target, 100000),
            "Unable to write model to '" + _target.string() + "': File too large");
  expectOnlyTheGoodFile();
  expectError<std::runtime_error>([] { writeFile("/dev/full", "model", writeLargeBody); },
                                  "Unable to write model to '/dev/full': No space left on device");
  EXPECT_EQ(failureUnderFileSizeLimit(_target, RLIM_INFINITY), "");
  // The 1048576 bytes of floats follow an 8-byte element count, 1048584 in all. The child's file
  // is visible here because both processes share the file system.
  EXPECT_EQ(fs::file_size(_target), 8 + (size_t{1} << 20));
}

TEST_F(AtomicWrite, LinksAndDevicesAreWrittenThroughNotReplaced) {
  fs::path link = _dir / "link";
  fs::create_symlink(_target, link);
  writeFile(link, "model", [](std::ostream& output) { output << "through the link"; });
  // Renaming a new file onto the link's own path would have left a regular file here.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentsOf(_target), "through the link");

  writeFile("/dev/null", "model", [](std::ostream& output) { output << "nothing"; });
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // One byte can sit in a stream's buffer until it is flushed, so the refusal must be noticed even
  // when it comes that late.
  expectError<std::runtime_error>(
      [] { writeFile("/dev/full", "model", [](std::ostream& output) { output << "x"; }); },
      "Unable to write model to '/dev/full': No space left on device");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  expectError<std::invalid_argument>(
      [&] {
        writeFile(
            _target, "model", [](std::ostream&) {}, std::ios::app);
      },
      "writeFile replaces a whole file: it neither reads nor appends.");
}

TEST(Utf8Escape, EscapesExactlyTheBytesOfNoWellFormedSequence) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Well-formed sequences of two, three and four bytes pass unchanged, while each bad byte is
  // escaped on its own. C0 AF spells 0x2F in two bytes where one suffices, ED A0 80 would be
  // U+D800 and F4 90 80 80 would be U+110000. The literal after \xFF is split because the letter b
  // would be read as another hex digit.
  for (const auto& [text, escaped] : std::vector<Case>{
           {"plain ascii", "plain ascii"},
           {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
           {"a\xFF"
            "b",
            "a\\xFFb"},
           {"\x80", "\\x80"},                             // stray continuation
           {"\xC3", "\\xC3"},                             // truncated
           {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
           {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // overlong, three bytes
           {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // surrogate
           {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
           {"ok\xE2\x82"
            "x",
            "ok\\xE2\\x82x"},
       }) {
    EXPECT_EQ(escapeInvalidUtf8(text), escaped) << text;
  }
}

// Stored text quoted in a message: a NUL would end the message at `what()`.
TEST(Utf8Escape, StoredTextAlsoEscapesAsciiControlBytes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The explicit length 4 keeps the two NULs, at which a plain literal would end. 0x7F is escaped
  // but its neighbour 0x7E, the tilde, is not.
  for (const auto& [text, escaped] : std::vector<Case>{
           {"kestrin::ar::Map", "kestrin::ar::Map"},
           {std::string("\x06\0\0z", 4), "\\x06\\x00\\x00z"},
           {"tab\tnew\nline\x1F\x7F~", "tab\\x09new\\x0Aline\\x1F\\x7F~"},
           {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \\xFF"},
           // A control character written in two bytes is well-formed UTF-8.
           {"\xC2\x85", "\xC2\x85"},
       }) {
    EXPECT_EQ(escapeStoredText(text), escaped) << text;
  }
}

}  // namespace
}  // namespace kestrin::util
