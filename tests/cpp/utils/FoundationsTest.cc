/*
 * Checks small helpers that other code builds on: version matching, the not-implemented exception,
 * random hex strings, ASCII classification and opening files. The tests share no state, and most
 * compare exact results or whole error messages, so a change of wording in a helper shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "utils/Ascii.h"
#include "utils/Exceptions.h"
#include "utils/SafeFileIO.h"
#include "utils/random/Uuid.h"
#include "utils/versions/InterpreterCompatibility.h"
#include "utils/versions/SavedVersionCheck.h"

namespace kestrin {
namespace {

TEST(InterpreterVersion, PrefixFollowedByNonDigit) {
  struct Case {
    const char* interpreter;
    bool compatible;
  };
  // The text must start with 3.11 and then end or go on with a non-digit. So 3.11a passes, while
  // 3.110 fails on the digit after the prefix and 3.1 is too short to hold it.
  for (auto [interpreter, compatible] : std::vector<Case>{
           {"3.11.2 (main, Mar 13 2023) [GCC 12.2.0]", true},
           {"3.11", true},
           {"3.11a", true},
           {"3.1", false},
           {"3.12.0", false},
           {"3.110", false},
           {"3.8.10", false},
           {"", false},
       }) {
    // An empty optional means compatible; otherwise it holds the message, which quotes the
    // interpreter's full text.
    auto mismatch = interpreterVersionMismatch("3.11", interpreter);
    EXPECT_EQ(!mismatch.has_value(), compatible) << interpreter;
    if (mismatch) {
      EXPECT_EQ(*mismatch,
                "Python version mismatch: module was compiled for Python 3.11, but "
                "the interpreter version is incompatible: " +
                    std::string(interpreter) + ".");
    }
  }
}

// The numbers alone decide; the release strings serve only the message of a refusal.
TEST(CheckVersion, EqualNumbersPassWhateverTheStrings) {
  EXPECT_NO_THROW(versions::checkVersion(3, 3, "1.0+x", "9.9+y"));
}

TEST(CheckVersion, MessageNamesBothReleasesWithoutBuildTags) {
  struct Case {
    std::string saved, current, expected_saved, expected_current;
  };
  // The build tag starts at the first plus sign, so 1.2+a+b is shown as 1.2. An empty saved
  // version is accepted and leaves a bare v in the message.
  for (const auto& c : std::vector<Case>{{"0.9.10+abc", "0.9.17+411f052", "0.9.10", "0.9.17"},
                                         {"1.2+a+b", "0.9.17", "1.2", "0.9.17"},
                                         {"", "0.9.17+411f052", "", "0.9.17"}}) {
    try {
      versions::checkVersion(1, 2, c.saved, c.current);
      FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "The model you are loading is not compatible with the current version of "
                "kestrin (v" +
                    c.expected_current +
                    "). Please downgrade to the version the model was saved with (v" +
                    c.expected_saved + ")");
    }
  }
}

TEST(NotImplemented, PrefixesTheDetailAndIsALogicError) {
  EXPECT_STREQ(exceptions::NotImplemented("x").what(), "Function not yet implemented: x");
  EXPECT_STREQ(exceptions::NotImplemented("").what(), "Function not yet implemented: ");
  EXPECT_THROW(throw exceptions::NotImplemented("x"), std::logic_error);
}

TEST(Uuid, HexDigitsTwoPerUnit) {
  EXPECT_EQ(uuid::getRandomHexString(0), "");
  auto hex = uuid::getRandomHexString(16);
  // Each unit gives two digits, so 16 units make 32 characters, and letters must be upper case.
  ASSERT_EQ(hex.size(), 32u);
  for (char c : hex) {
    EXPECT_TRUE(ascii::isDigit(c) || (c >= 'A' && c <= 'F')) << c;
  }
  EXPECT_EQ(uuid::instanceUuid.size(), 32u);
  EXPECT_EQ(uuid::instanceUuid, uuid::instanceUuid);
}

TEST(Ascii, ClassifiesOnlyAsciiBytes) {
  std::string whitespace = " \t\n\v\f\r";
  for (int b = 0; b < 256; b++) {
    char c = static_cast<char>(b);
    EXPECT_EQ(ascii::isSpace(c), whitespace.find(c) != std::string::npos && b != 0) << b;
    // Where char is signed these bytes are negative, yet they must fall into no class and keep
    // their value in toLower.
    if (b >= 0x80) {
      EXPECT_FALSE(ascii::isPunct(c) || ascii::isAlpha(c) || ascii::isDigit(c)) << b;
      EXPECT_EQ(ascii::toLower(c), c);
    }
  }
  EXPECT_EQ(std::count_if(whitespace.begin(), whitespace.end(), ascii::isSpace), 6);
  int punctuation = 0;
  for (int b = 0; b < 128; b++) {
    punctuation += ascii::isPunct(static_cast<char>(b));
  }
  // The ASCII punctuation ranges hold 15, 7, 6 and 4 characters, which add up to 32.
  EXPECT_EQ(punctuation, 32);
  EXPECT_EQ(ascii::toLower("AbC\xc3\x89"), "abc\xc3\x89");
}

TEST(SafeFileIO, ReportsThePathOnFailure) {
  // The parent directory is absent, so opening fails for writing as well as for reading.
  auto missing = std::filesystem::temp_directory_path() / "kestrin-no-such-dir" / "f.txt";
  try {
    util::openInputFile(missing.string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open input file '" + missing.string() + "'");
  }
  try {
    util::openOutputFile(missing.string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open output file '" + missing.string() + "'");
  }

  auto path = std::filesystem::temp_directory_path() / "kestrin-safe-file-io.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  util::openOutputFile(path.string()) << "hello";
  std::string read;
  util::openInputFile(path.string()) >> read;
  EXPECT_EQ(read, "hello");
  std::filesystem::remove(path);
}

TEST(SafeFileIO, ADirectoryOpensAndFailsAtItsFirstRead) {
  auto directory = std::filesystem::temp_directory_path();
  // Opening a directory for reading succeeds on Linux and only the read fails, so callers must
  // check their reads too. The mode with binary alone lacks std::ios::in, which std::ifstream adds
  // itself.
  for (auto mode : {std::ios::in, std::ios::binary, std::ios::in | std::ios::binary}) {
    auto stream = util::openInputFile(directory.string(), mode);
    std::string line;
    EXPECT_FALSE(std::getline(stream, line));
  }
}

}  // namespace
}  // namespace kestrin
