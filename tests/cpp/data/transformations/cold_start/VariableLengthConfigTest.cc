/*
 * Checks which settings the configuration accepts and the exact bytes it is saved as. bytesOf and
 * fromBytes wrap saving and loading, and defaultBytes spells out the expected form by hand, so a
 * change of layout shows even when saving and loading still agree with each other. Tests that need
 * a bad or unusual file edit those bytes at fixed offsets, which therefore depend on the field
 * order in defaultBytes. Loading repeats the checks on lengths but not those on probabilities.
 */
#include "data/transformations/cold_start/VariableLengthConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/ExpectError.h"

namespace kestrin::data {
namespace {

using testing::expectError;

std::string bytesOf(const VariableLengthConfig& config) {
  std::ostringstream stream;
  config.saveToStream(stream);
  return stream.str();
}

std::shared_ptr<VariableLengthConfig> fromBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  return VariableLengthConfig::loadFromStream(stream);
}

// The saved form of a default configuration, 85 bytes with the low byte first. A flag byte of 1
// stands for an empty optional and has no value after it. The explicit lengths are needed because
// a plain literal would end at its first zero byte.
std::string defaultBytes() {
  std::string bytes;
  bytes += std::string("\x05\0\0\0\0\0\0\0", 8);
  bytes += std::string("\x28\0\0\0\0\0\0\0", 8);
  bytes += '\x01';
  bytes += std::string("\x05\0\0\0\0\0\0\0", 8);
  bytes += '\x01';
  bytes += std::string("\x07\0\0\0", 4);
  bytes += "\x01\x01";
  bytes += std::string("\x03\0\0\0", 4);
  bytes += '\x01';
  // Four probabilities of 4 bytes and four character counts of 8 bytes, zero by default.
  bytes += std::string(16 + 32, '\0');
  return bytes;
}

TEST(VariableLengthConfig, RefusesBadSettingsInOrder) {
  struct Case {
    std::function<VariableLengthConfig()> make;
    std::string message;
  };
  // Several cases break more than one rule, and the message shows which check runs first. With 41
  // over 40 and a probability of -0.5, the probability is reported, so single values are checked
  // before minimum and maximum are compared.
  const std::vector<Case> cases = {
      {[] { return VariableLengthConfig(0, 0); },
       "Invalid parameter: covering_min_length must be greater than 0."},
      {[] { return VariableLengthConfig(5, 0); },
       "Invalid parameter: covering_max_length must be greater than 0."},
      {[] { return VariableLengthConfig(5, 40, std::nullopt, 0, 0); },
       "Invalid parameter: slice_min_length must be greater than 0."},
      {[] {
         return VariableLengthConfig(5, 40, std::nullopt, 5, 0, 7, true, true, 3, std::nullopt, -1);
       },
       "Invalid parameter: slice_max_length must be greater than 0."},
      {[] {
         return VariableLengthConfig(41, 40, std::nullopt, 5, std::nullopt, 7, true, true, 3,
                                     std::nullopt, -0.5F);
       },
       "Invalid parameter: stopword_removal_probability must be between 0 and 1.0."},
      {[] {
         return VariableLengthConfig(5, 40, std::nullopt, 5, std::nullopt, 7, true, true, 3,
                                     std::nullopt, 0, 2);
       },
       "Invalid parameter: stopword_insertion_probability must be between 0 and 1.0."},
      {[] {
         return VariableLengthConfig(5, 40, std::nullopt, 5, std::nullopt, 7, true, true, 3,
                                     std::nullopt, 0, 0, 1.01F);
       },
       "Invalid parameter: word_removal_probability must be between 0 and 1.0."},
      {[] {
         return VariableLengthConfig(5, 40, std::nullopt, 5, std::nullopt, 7, true, true, 3,
                                     std::nullopt, 0, 0, 0, -0.01F);
       },
       "Invalid parameter: word_perturbation_probability must be between 0 and 1.0."},
      {[] { return VariableLengthConfig(41, 40, std::nullopt, 9, 8); },
       "covering_min_length must be <= covering_max_length."},
      {[] { return VariableLengthConfig(5, 40, std::nullopt, 9, 8); },
       "slice_min_length must be <= slice_max_length."},
  };
  for (const auto& c : cases) {
    expectError<std::invalid_argument>([&] { c.make(); }, c.message);
  }

  // The limits themselves are allowed: equal minimum and maximum, probabilities of exactly 1, and
  // zero slices or samples.
  EXPECT_NO_THROW(
      VariableLengthConfig(40, 40, std::nullopt, 8, 8, 0, false, false, 0, 0, 1, 1, 1, 1));
  // NaN compares false with both 0 and 1, so the range check does not refuse it.
  const float nan = std::nanf("");
  EXPECT_NO_THROW(VariableLengthConfig(5, 40, std::nullopt, 5, std::nullopt, 7, true, true, 3,
                                       std::nullopt, nan, nan, nan, nan));
}

TEST(VariableLengthConfig, SavesItsFieldsInOrderWithoutHeader) {
  EXPECT_EQ(bytesOf(VariableLengthConfig()), defaultBytes());

  // The values mostly differ from their neighbours and from the defaults, so fields read in the
  // wrong order would show up in the checks below.
  const VariableLengthConfig custom(6, 30, 4, 2, 9, 11, false, true, 5, 2, 0.25F, 0.5F, 0.125F, 1,
                                    1, 2, 3, 4);
  const auto restored = fromBytes(bytesOf(custom));
  EXPECT_EQ(bytesOf(*restored), bytesOf(custom));
  EXPECT_EQ(restored->covering_min_length, 6u);
  EXPECT_EQ(restored->max_covering_samples, 4u);
  EXPECT_EQ(restored->slice_max_length, 9u);
  EXPECT_EQ(restored->strong_to_weak_ratio, 2u);
  EXPECT_FALSE(restored->add_whole_doc);
  EXPECT_EQ(restored->stopword_insertion_probability, 0.5F);
  EXPECT_EQ(restored->chars_replace_with_adjacents, 4u);
}

TEST(VariableLengthConfig, LoadsPresentOptionalsAndIgnoresTrailingBytes) {
  std::string bytes = defaultBytes();
  // Byte 16, after two 8-byte lengths, is the flag of max_covering_samples. Clearing it means that
  // a 4-byte value follows, which takes the form from 85 to 89 bytes.
  bytes[16] = '\0';
  bytes.insert(17, std::string("\x02\0\0\0", 4));
  ASSERT_EQ(bytes.size(), 89u);
  EXPECT_EQ(fromBytes(bytes + "extra")->max_covering_samples, 2u);
  EXPECT_EQ(bytesOf(*fromBytes(bytes)), bytes);
}

TEST(VariableLengthConfig, RefusesTruncatedOrInvalidBytes) {
  const std::string bytes = defaultBytes();
  // The cuts fall before the first field, inside it, right after the first empty flag, and one
  // byte before the end.
  for (size_t length : {0, 1, 17, 84}) {
    EXPECT_THROW(fromBytes(bytes.substr(0, length)), std::runtime_error) << length;
  }

  std::string zero_covering = bytes;
  zero_covering[0] = '\0';
  expectError<std::invalid_argument>([&] { fromBytes(zero_covering); },
                                     "Invalid parameter: covering_min_length must be greater "
                                     "than 0.");
  std::string inverted = bytes;
  // 0x29 is 41, one more than the stored maximum of 40.
  inverted[0] = '\x29';
  expectError<std::invalid_argument>([&] { fromBytes(inverted); },
                                     "covering_min_length must be <= covering_max_length.");
}

// A stored probability faults nothing, so it loads whatever it is.
TEST(VariableLengthConfig, LoadsAnyStoredProbability) {
  // The fields before it take 8 + 8 + 1 + 8 + 1 + 4 + 2 + 4 + 1 = 37 bytes while both optionals
  // and the slice maximum are empty.
  constexpr size_t kFirstProbability = 37;
  for (float probability : {2.0F, -1.0F, std::nanf("")}) {
    std::string bytes = defaultBytes();
    for (size_t i = 0; i < 4; i++) {
      bytes.replace(kFirstProbability + 4 * i, 4,
                    std::string(reinterpret_cast<const char*>(&probability), 4));
    }
    const auto loaded = fromBytes(bytes);
    // Compares bytes, not values, because NaN is not equal to itself.
    EXPECT_EQ(bytesOf(*loaded), bytes);
  }
}

}  // namespace
}  // namespace kestrin::data
