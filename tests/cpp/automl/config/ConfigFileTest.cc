/*
 * Checks that scrambling a text twice restores it, that readConfig returns the plain text of a
 * scrambled file, and that a missing file is reported with its path.
 */
#include "automl/config/ConfigFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/ExpectError.h"

namespace kestrin::automl::config {
namespace {

TEST(ConfigFileTest, ScrambleIsItsOwnInverseOverLongTexts) {
  std::string text;
  // 250 bytes run through the table two and a half times and include a zero byte, which must not
  // end the text.
  for (int i = 0; i < 250; i++) {
    text += static_cast<char>(i);
  }
  const std::string scrambled = scrambleConfig(text);
  EXPECT_NE(scrambled, text);
  EXPECT_EQ(scrambleConfig(scrambled), text);
  // The table repeats every 100 bytes.
  EXPECT_EQ(scrambleConfig(std::string(300, 'a')).substr(0, 100),
            scrambleConfig(std::string(300, 'a')).substr(200, 100));

  const std::string path = ::testing::TempDir() + "config_file_test.bin";
  {
    // Binary mode keeps newline bytes untouched, and the inner scope closes the file before it is
    // read.
    std::ofstream file(path, std::ios::binary);
    file << scrambled;
  }
  EXPECT_EQ(readConfig(path), text);
}

TEST(ConfigFileTest, MissingFileFailsInTheOpener) {
  const std::string path = ::testing::TempDir() + "no_such_dir/config.bin";
  kestrin::testing::expectError<std::runtime_error>([&] { readConfig(path); },
                                                    "Unable to open input file '" + path + "'");
}

}  // namespace
}  // namespace kestrin::automl::config
