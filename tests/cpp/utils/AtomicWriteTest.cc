#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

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
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    _target = _dir / "model";
    writeFile(_target, "model", [](std::ostream& output) { output << "good model"; });
  }
  void TearDown() override { fs::remove_all(_dir); }

  void expectOnlyTheGoodFile() {
    EXPECT_EQ(contentsOf(_target), "good model");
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

TEST_F(AtomicWrite, LinksAndDevicesAreWrittenThroughNotReplaced) {
  fs::path link = _dir / "link";
  fs::create_symlink(_target, link);
  writeFile(link, "model", [](std::ostream& output) { output << "through the link"; });
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentsOf(_target), "through the link");

  writeFile("/dev/null", "model", [](std::ostream& output) { output << "nothing"; });
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  expectError<std::runtime_error>(
      [] { writeFile("/dev/full", "model", [](std::ostream& output) { output << "x"; }); },
      "Unable to write model to '/dev/full'");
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

}  // namespace
}  // namespace kestrin::util
