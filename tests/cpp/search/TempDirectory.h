/*
 * Creates an empty directory named after the running test and the process id, and deletes it with
 * its contents on destruction.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kestrin::testing {

// A fresh directory per test, removed afterwards.
class TempDirectory {
 public:
  TempDirectory() {
    // GoogleTest returns null here outside a running test, so the object must be created inside
    // one.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    _path = std::filesystem::path(::testing::TempDir()) /
            (std::string("kestrin_") + test->test_suite_name() + "_" + test->name() + "_" +
             std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
  }

  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  ~TempDirectory() {
    // The overload taking an error code reports failure without throwing, as a destructor must.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }

  std::string path(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

}  // namespace kestrin::testing
