/*
 * Checks that the input archives read back what the matching output archives write, and that
 * damaged or cut input ends in an exception. A small record is saved to a string stream, and its
 * bytes are then changed or shortened at known offsets before they are loaded. Other tests read
 * raw bytes to check the count of bytes left and the reading of booleans.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::ar {
namespace {

using kestrin::testing::expectError;

struct Record {
  uint32_t id = 0;
  std::string name;
  std::vector<float> values;

  template <class Archive>
  void serialize(Archive& archive) {
    // One function serves both saving and loading, and this order fixes the byte layout. The
    // offsets in the tests below depend on it.
    archive(id, name, values);
  }
};

template <class Output, class Input>
Record roundTrip(const Record& record) {
  std::stringstream stream;
  {
    // The writer lives in its own scope, so it is finished and destroyed before the reader opens
    // the same stream.
    Output out(stream);
    out(record);
  }
  Input in(stream);
  Record loaded;
  in(loaded);
  return loaded;
}

TEST(CheckedInputArchive, ReadsWhatCerealWrites) {
  Record record{7, "seven", {1.5f, -2.0f}};
  for (const auto& loaded :
       {roundTrip<BinaryOutputArchive, BinaryInputArchive>(record),
        roundTrip<PortableBinaryOutputArchive, PortableBinaryInputArchive>(record)}) {
    EXPECT_EQ(loaded.id, 7u);
    EXPECT_EQ(loaded.name, "seven");
    EXPECT_EQ(loaded.values, record.values);
  }
}

std::string bytesOf(const Record& record) {
  std::stringstream stream;
  {
    BinaryOutputArchive out(stream);
    out(record);
  }
  return stream.str();
}

TEST(CheckedInputArchive, RefusesCountsBeyondTheStreamAndTruncation) {
  std::string bytes = bytesOf(Record{7, "seven", {1.5f, -2.0f}});
  // Layout: id (4), name length (8) + 5 bytes, values length (8) + 8 bytes.
  std::string huge_name = bytes;
  // Byte 11 is the last of the eight length bytes, the highest one in little-endian order, so the
  // length becomes 0x7f00000000000005.
  huge_name[4 + 7] = '\x7f';
  std::string huge_values = bytes;
  // Byte 23 is the seventh byte of the values length, which starts at 17, so the count goes from 2
  // to 2^48 + 2.
  huge_values[4 + 8 + 5 + 6] = '\x01';

  std::vector<std::string> corrupt = {huge_name, huge_values};
  // The record takes 4 + 8 + 5 + 8 + 8 = 33 bytes. Cuts from 0 to 32 cover the empty stream and
  // each proper prefix, but not the whole record, which would load.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    corrupt.push_back(bytes.substr(0, cut));
  }
  for (const auto& data : corrupt) {
    std::istringstream stream(data);
    BinaryInputArchive in(stream);
    Record loaded;
    EXPECT_THROW(in(loaded), std::runtime_error) << data.size();
  }
}

TEST(CheckedInputArchive, CountsTheBytesLeft) {
  std::istringstream stream(std::string(10, '\0'));
  stream.ignore(3);
  BinaryInputArchive in(stream);
  // Counted from the current position, not from the start: 10 bytes less the 3 skipped. The
  // four-byte read below then leaves 3.
  EXPECT_EQ(in.bytesLeft(), 7u);
  uint32_t value;
  in(value);
  EXPECT_EQ(in.bytesLeft(), 3u);
  EXPECT_NO_THROW(in.checkCount(3));
  // Worded as the short read the elements would meet, even past 64 bits.
  expectError<cereal::Exception>([&] { in.checkCount(2, 2); },
                                 "Failed to read 4 bytes from input stream! Read 3");
  // The full product is (2^64 - 1) * 8, which 64 bits can't hold; there it would wrap to 2^64 - 8.
  // The message still says 3 bytes, so the refused check before it consumed nothing.
  expectError<cereal::Exception>(
      [&] { in.checkCount(~uint64_t{0}, 8); },
      "Failed to read 147573952589676412920 bytes from input stream! Read 3");
}

TEST(CheckedInputArchive, ACutInsideAFieldIsAShortRead) {
  const std::string bytes = bytesOf(Record{7, "seven", {1.5f, -2.0f}});
  // Layout: id (4), name length (8) + 5 bytes, values length (8) + 8 bytes.
  struct Case {
    size_t cut;
    std::string message;
  };
  // The cuts fall inside the id, the characters of the name and the values. The last expects one
  // read of 8 bytes, since the two floats are read together and not one by one.
  for (const auto& [cut, message] : std::vector<Case>{
           {2, "Failed to read 4 bytes from input stream! Read 2"},
           {4 + 8 + 3, "Failed to read 5 bytes from input stream! Read 3"},
           {4 + 8 + 5 + 8 + 3, "Failed to read 8 bytes from input stream! Read 3"},
       }) {
    std::istringstream stream(bytes.substr(0, cut));
    BinaryInputArchive in(stream);
    Record loaded;
    expectError<cereal::Exception>([&] { in(loaded); }, message);
  }
}

TEST(CheckedInputArchive, ReadsAnyNonZeroByteAsTrue) {
  for (auto [byte, expected] : {std::pair{'\0', false}, std::pair{'\x01', true},
                                std::pair{'\x02', true}, std::pair{'\xff', true}}) {
    std::istringstream stream(std::string(1, byte));
    BinaryInputArchive in(stream);
    // Starts as the opposite of what is expected, so a read that leaves the value untouched fails
    // the test.
    bool value = !expected;
    in(value);
    EXPECT_EQ(value, expected) << int(byte);
  }
}

}  // namespace
}  // namespace kestrin::ar
