/*
 * Checks small pieces that PAX backends share: how a categorical type setting is read, the
 * initialization line, fresh training options, and the framing at the head of older binary backend
 * bodies. For the framing, a test backend is registered with cereal, saved through a pointer to
 * its base class and loaded again. The last tests work on those bytes at computed offsets, so they
 * depend on the exact layout.
 */
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <stdexcept>
#include <string>

#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/IntegerTarget.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/PAXBackend.h"
#include "automl/pax/TrainOptions.h"
#include "common/BinaryBytes.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax {
namespace {

CategoricalDataType categorical(const std::string& type) {
  return CategoricalDataType(std::nullopt, type, std::nullopt, nullptr);
}

// Case does not matter, and both the long and the short names work. A type that is neither, such
// as "float", throws and does not count as false.
TEST(SharedRecordsTest, IntegerTargetByTypeSetting) {
  EXPECT_TRUE(isIntegerTarget(categorical("INTEGER")));
  EXPECT_TRUE(isIntegerTarget(categorical("Int")));
  EXPECT_FALSE(isIntegerTarget(categorical("String")));
  EXPECT_FALSE(isIntegerTarget(categorical("str")));
  try {
    isIntegerTarget(categorical("float"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid categorical type. Must be either 'int' or 'str'.");
  }
}

TEST(SharedRecordsTest, InitializationLineIsOneFlushedLine) {
  ::testing::internal::CaptureStdout();
  printInitialization("classification");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for classification\n");
}

TEST(SharedRecordsTest, FreshTrainOptions) {
  const TrainOptions first;
  const TrainOptions second;
  EXPECT_TRUE(first.verbose);
  EXPECT_FALSE(first.sparse_validation);
  EXPECT_FALSE(first.batch_size || first.max_in_memory_batches || first.steps_per_validation ||
               first.logging_interval);
  EXPECT_EQ(first.shuffle_config.min_vecs_in_buffer, 64000u);
  // The seed is set as a fresh object is built, so two of them differ, while a copy keeps the seed
  // of its source.
  EXPECT_NE(first.shuffle_config.seed, second.shuffle_config.seed);
  const TrainOptions copy = first;
  EXPECT_EQ(copy.shuffle_config.seed, first.shuffle_config.seed);
}

// A backend with an older binary body: the framing, then one field.
class LegacyBackend final : public testing::MinimalBackend {
 public:
  uint32_t field = 0;
  bool field_read = false;

  // Has to write in the order in which load reads: base, framing, field. The binary format stores
  // no field names, so changing one side alone would shift the bytes.
  template <class Archive>
  void save(Archive& archive, uint32_t version) const {
    archive(cereal::base_class<PAXBackend>(this));
    legacyBackendFraming(archive, version, "TEST_BACKEND");
    archive(field);
  }
  template <class Archive>
  void load(Archive& archive, uint32_t version) {
    archive(cereal::base_class<PAXBackend>(this));
    legacyBackendFraming(archive, version, "TEST_BACKEND");
    archive(field);
    field_read = true;
  }
};

}  // namespace
}  // namespace kestrin::automl::pax

// These macros specialise cereal templates and so must stand at global scope, after the class is
// complete. That is why the namespaces close above and open again below.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::LegacyBackend,
                               "kestrin::automl::pax::LegacyBackend")
CEREAL_CLASS_VERSION(kestrin::automl::pax::LegacyBackend, 1)

namespace kestrin::automl::pax {
namespace {

std::string savedBackend(uint32_t field) {
  auto backend = std::make_shared<LegacyBackend>();
  backend->field = field;
  // Saved as a pointer to the base, so that the registered class name goes into the bytes and the
  // load can find the derived class by it.
  return kestrin::testing::binaryBytes(std::shared_ptr<PAXBackend>(backend));
}

std::shared_ptr<PAXBackend> loadBackend(const std::string& bytes) {
  return kestrin::testing::pointerFromBinaryBytes<PAXBackend>(bytes);
}

TEST(SharedRecordsTest, LegacyBodyBehindTheBaseStartsWithTheVersionString) {
  std::string bytes = savedBackend(77);
  // The name has 35 characters, so the version text starts at offset 63 and the field adds 4 bytes
  // after it. The exact total also shows that the base class writes nothing of its own.
  const std::string name = "kestrin::automl::pax::LegacyBackend";
  // Class id, name, pointer id, class version, the version string, the field.
  ASSERT_EQ(bytes.size(), 4 + 8 + name.size() + 4 + 4 + 8 + libraryVersion.size() + 4);
  EXPECT_EQ(bytes.substr(4 + 8 + name.size() + 4 + 4 + 8, libraryVersion.size()), libraryVersion);

  auto loaded = std::dynamic_pointer_cast<LegacyBackend>(loadBackend(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->field, 77u);
}

TEST(SharedRecordsTest, OtherClassVersionFailsBeforeAnyField) {
  std::string bytes = savedBackend(77);
  const std::string name = "kestrin::automl::pax::LegacyBackend";
  const size_t version_at = 4 + 8 + name.size() + 4;
  // The lowest of the four version bytes comes first, so this turns class version 1 into 2.
  bytes[version_at] = 2;
  // Another library saved it, with a build tag to cut.
  const std::string saved = "0.0.1+build7";
  const size_t string_at = version_at + 4;
  // Length and text are replaced together. The new length, 12, fits in the first of the eight
  // bytes, which the next statement sets; the other seven stay zero.
  bytes.replace(string_at, 8 + libraryVersion.size(), std::string(8, '\0') + saved);
  bytes[string_at] = static_cast<char>(saved.size());
  // The field is gone: reading it would fail as a truncation.
  bytes.resize(bytes.size() - 4);

  // Without a plus in the string, find gives npos and substr keeps the whole version.
  const std::string current = libraryVersion.substr(0, libraryVersion.find('+'));
  try {
    loadBackend(bytes);
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "The model you are loading is not compatible with the current version of kestrin "
              "(v" +
                  current + "). Please downgrade to the version the model was saved with (v0.0.1)");
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
