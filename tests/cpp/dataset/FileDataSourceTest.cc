/*
 * Tests line reading from a real file on disk, one line at a time and in batches. The fixture
 * writes the contents to a temporary path, opens a source on it, and deletes the file after each
 * test. The two ways of reading share one position, which `restart` puts back to the start.
 */
#include "dataset/FileDataSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using Lines = std::vector<std::string>;

class FileDataSourceTest : public ::testing::Test {
 protected:
  // Removing a path that does not exist is no error, so this also suits the test that writes no
  // file.
  void TearDown() override { std::filesystem::remove(_path); }

  FileDataSource withContents(const std::string& contents) {
    // Binary mode keeps \r\n as written on every platform. The temporary stream closes at the end
    // of the statement, so the contents are on file before the source opens it.
    std::ofstream(_path, std::ios::binary) << contents;
    return FileDataSource(_path.string());
  }

  // The process id keeps test processes that run at the same time from sharing a file.
  std::filesystem::path _path = std::filesystem::temp_directory_path() /
                                ("kestrin_file_source_" + std::to_string(::getpid()) + ".txt");
};

TEST_F(FileDataSourceTest, EmptyFileHasNoLines) {
  auto source = withContents("");
  EXPECT_EQ(source.nextLine(), std::nullopt);
  EXPECT_EQ(source.nextBatch(5), std::nullopt);
}

TEST_F(FileDataSourceTest, BatchesSkipEmptyLinesThatSingleReadsReturn) {
  auto source = withContents("x\n\ny\n");
  EXPECT_EQ(source.nextBatch(10), (Lines{"x", "y"}));
  EXPECT_EQ(source.nextBatch(10), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextLine(), "x");
  EXPECT_EQ(source.nextLine(), "");
  EXPECT_EQ(source.nextLine(), "y");
  // The final newline ends the line "y" and does not begin a fourth, empty one.
  EXPECT_EQ(source.nextLine(), std::nullopt);
}

TEST_F(FileDataSourceTest, KeepsCarriageReturnsAndAnUnterminatedLastLine) {
  auto source = withContents("a\r\nb\r\nc");
  EXPECT_EQ(source.nextBatch(0), std::nullopt);
  EXPECT_EQ(source.nextBatch(2), (Lines{"a\r", "b\r"}));
  EXPECT_EQ(source.nextBatch(2), Lines{"c"});
  EXPECT_EQ(source.nextBatch(2), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextBatch(1), Lines{"a\r"});
  EXPECT_EQ(source.resourceName(), _path.string());
}

TEST_F(FileDataSourceTest, MissingFileNamesItsPath) {
  testing::expectError<std::runtime_error>(
      [&] { FileDataSource(_path.string() + ".missing"); },
      "Unable to open input file '" + _path.string() + ".missing'");
}

}  // namespace
}  // namespace kestrin::dataset
