#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"

namespace kestrin::ar::unique_load_test {

struct Shape {
  virtual ~Shape() = default;
  template <class Archive>
  void serialize(Archive&) {}
};

struct Square final : Shape {
  uint32_t side = 0;
  template <class Archive>
  void serialize(Archive& archive) {
    archive(cereal::base_class<Shape>(this), side);
  }
};

// A registered class that is no Shape, counting its live objects.
struct Payload {
  static inline int live = 0;
  std::vector<float> values;

  Payload() { live++; }
  Payload(const Payload&) = delete;
  virtual ~Payload() { live--; }
  template <class Archive>
  void serialize(Archive& archive) {
    archive(values);
  }
};

}  // namespace kestrin::ar::unique_load_test

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::unique_load_test::Square,
                               "kestrin::ar::unique_load_test::Square")
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::unique_load_test::Payload,
                               "kestrin::ar::unique_load_test::Payload")

namespace kestrin::ar::unique_load_test {
namespace {

using kestrin::testing::binaryBytes;
using kestrin::testing::expectError;

std::unique_ptr<Shape> readShape(const std::string& bytes) {
  std::istringstream stream(bytes);
  CheckedBinaryInputArchive archive(stream);
  std::unique_ptr<Shape> shape;
  archive(shape);
  return shape;
}

// The bytes a unique pointer to Shape would hold for a Payload: a new class
// name, the presence byte, then the payload's floats.
std::string payloadAsShape(uint64_t floats) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    const std::string name = "kestrin::ar::unique_load_test::Payload";
    archive(uint32_t{0x80000001}, name, uint8_t{1}, std::vector<float>(floats, 1.5F));
  }
  return stream.str();
}

TEST(UniquePointerLoad, ReadsWhatCerealWrites) {
  auto square = std::make_unique<Square>();
  square->side = 7;
  const std::unique_ptr<Shape> written = std::move(square);
  const std::unique_ptr<Shape> read = readShape(binaryBytes(written));
  ASSERT_NE(dynamic_cast<Square*>(read.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Square&>(*read).side, 7U);

  // Of exactly the pointer's type, and null.
  EXPECT_NE(readShape(binaryBytes(std::make_unique<Shape>())), nullptr);
  EXPECT_EQ(readShape(binaryBytes(std::unique_ptr<Shape>())), nullptr);

  // A plain unique pointer keeps cereal's layout.
  std::istringstream stream(binaryBytes(std::make_unique<std::vector<float>>(3, 2.0F)));
  CheckedBinaryInputArchive archive(stream);
  std::unique_ptr<std::vector<float>> plain;
  archive(plain);
  EXPECT_EQ(*plain, std::vector<float>(3, 2.0F));
}

// cereal reads the named class's object and then fails to cast it, and
// the object it let go of was never freed: 300 such loads of a 4 MB object
// held 1.2 GB.
TEST(UniquePointerLoad, AStoredClassOfAnotherTypeIsRefusedBeforeItIsBuilt) {
  const std::string message =
      "Corrupt archive: a pointer to kestrin::ar::unique_load_test::Shape refers to an object of "
      "type kestrin::ar::unique_load_test::Payload.";
  // The class is checked before its body is read, so a truncated body is
  // refused alike.
  const std::string truncated = payloadAsShape(4).substr(0, payloadAsShape(4).size() - 3);
  for (const std::string& bytes : {payloadAsShape(0), payloadAsShape(1 << 20), truncated}) {
    expectError<std::runtime_error>([&] { readShape(bytes); }, message);
    EXPECT_EQ(Payload::live, 0) << bytes.size();
  }
}

template <class OutputArchive, class InputArchive>
std::unique_ptr<Shape> readShapeNamed(const std::string& name) {
  std::stringstream stream;
  {
    OutputArchive archive(stream);
    archive(uint32_t{0x80000001}, name);
  }
  InputArchive archive(stream);
  std::unique_ptr<Shape> shape;
  archive(shape);
  return shape;
}

// A unique pointer's stored class name is quoted as the shared pointer's is,
// through either checked archive: escaped, and the message whole.
TEST(UniquePointerLoad, AnUnregisteredNameIsQuotedEscaped) {
  const std::string name("Sq\0are", 6);
  const std::string message_start =
      "Trying to load an unregistered polymorphic type (Sq\\x00are).\nMake sure";
  for (const auto& read :
       {readShapeNamed<cereal::BinaryOutputArchive, CheckedBinaryInputArchive>,
        readShapeNamed<cereal::PortableBinaryOutputArchive, CheckedPortableBinaryInputArchive>}) {
    try {
      read(name);
      ADD_FAILURE() << "nothing thrown";
    } catch (const cereal::Exception& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.substr(0, message_start.size()), message_start);
      EXPECT_TRUE(text.ends_with("CEREAL_REGISTER_DYNAMIC_INIT.")) << text;
    }
  }
}

}  // namespace
}  // namespace kestrin::ar::unique_load_test
