/*
 * Checks how a PAX front is written to a file or stream and read back, and which older or
 * malformed inputs it refuses. The bytes begin with a 4-byte class version and a length-prefixed
 * library version, and the backend follows. Class version 3 holds it as an archive tree and
 * version 2 as a polymorphic pointer, while versions 0 and 1 are turned away. Small helpers build
 * these bytes by hand, so that a test can forge or cut single parts and compare the error, or the
 * predictions, with what the saved model gives.
 */
#include "automl/pax/PAX.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "automl/pax/BackendFixtures.h"
#include "automl/pax/FrontFixtures.h"
#include "automl/pax/classification/LegacyClassifierBytes.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/mach/MachClassifierFixtures.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/types/DateDataType.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TempPath.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::littleEndianBytes;
using kestrin::testing::TempPath;

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty string and no error, so it only shows in the comparison that follows.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string streamBytes(PAX& front) {
  std::ostringstream output;
  front.saveToStream(output);
  return output.str();
}

std::shared_ptr<PAX> fromBytes(const std::string& bytes) {
  std::istringstream input(bytes);
  return PAX::loadFromStream(input);
}

// A string as the binary archive stores it: eight bytes of length, low byte first, then the
// characters without a terminator. "0.8.1+abcdef" has 12 characters and so takes 20 bytes.
std::string savedString(const std::string& text) {
  return littleEndianBytes(uint64_t{text.size()}) + text;
}

// Turns the results into text, so that two models can be compared with a single string equality.
std::string predictions(PAX& front, const MapInputBatch& rows) {
  return testing::describe(front.predictBatch(rows, false, false, 2, {}));
}

TEST(PAXPersistenceTest, SavedModelsPredictAsBeforeInEveryForm) {
  for (const testing::FrontCase& frontCase : testing::frontCases()) {
    SCOPED_TRACE(frontCase.name);
    auto front = frontCase.make();
    TempPath path("pax_" + frontCase.name);
    front->save(path.str());
    const std::string file = readFile(path.str());
    // 4 bytes of class version, 8 of length and 14 characters make up the 26. The version is
    // spelled out, so this line has to change with the library version.
    EXPECT_EQ(file.substr(0, 26), littleEndianBytes(uint32_t{3}) + savedString("0.9.17+411f052"));
    EXPECT_EQ(streamBytes(*front), file);

    const std::string expected = predictions(*front, frontCase.rows);
    for (const auto& loaded : {PAX::load(path.str()), fromBytes(file)}) {
      // typeid on a reference compares dynamic types, so a load that yields another backend class
      // fails here even if its predictions agree.
      EXPECT_TRUE(typeid(loaded->backend()) == typeid(front->backend()));
      EXPECT_EQ(predictions(*loaded, frontCase.rows), expected);
    }
    // Cuts at nothing, inside the class version, inside the version string (its text starts at
    // byte 12, so 20 keeps 8 characters), halfway, and one byte short. The last one shows that
    // even a single missing byte at the end is noticed.
    for (size_t size : {size_t{0}, size_t{3}, size_t{20}, file.size() / 2, file.size() - 1}) {
      EXPECT_THROW(fromBytes(file.substr(0, size)), std::exception) << size;
    }
  }
}

TEST(PAXPersistenceTest, CheckpointKeepsOptimizerStateOnlyUntilTheNextSave) {
  auto front = testing::trainedClassifier();
  const std::string plain = streamBytes(*front);
  TempPath checkpoint("pax_checkpoint");
  TempPath saved("pax_after_checkpoint");
  front->checkpoint(checkpoint.str());
  front->save(saved.str());
  // The extra size is the evidence for the optimizer state. The save that follows must match the
  // bytes from before the checkpoint, so the checkpoint may not leave its setting behind in the
  // front.
  EXPECT_GT(readFile(checkpoint.str()).size(), plain.size());
  EXPECT_EQ(readFile(saved.str()), plain);
  // A pickle after a checkpoint has no optimizer state either.
  front->checkpoint(checkpoint.str());
  EXPECT_EQ(streamBytes(*front), plain);

  const MapInputBatch rows = testing::frontCases().at(0).rows;
  EXPECT_EQ(predictions(*PAX::load(checkpoint.str()), rows), predictions(*front, rows));
}

TEST(PAXPersistenceTest, BackendTypesAreCheckedByName) {
  auto tree = ar::Map::make();
  tree->set("type", ar::str("x"));
  expectError<std::invalid_argument>([&] { PAX::backendFromArchive(*tree); },
                                     "Invalid backend type 'x'.");

  // Writes a whole version 3 model by hand, so the bad type now arrives through the stream reader
  // and not by a direct call. The inner scope ends the archive before the bytes are taken.
  std::ostringstream file;
  {
    ar::BinaryOutputArchive archive(file);
    archive(uint32_t{3}, libraryVersion, ar::ArchivePtr(tree));
  }
  expectError<std::invalid_argument>([&] { fromBytes(file.str()); }, "Invalid backend type 'x'.");

  // A null tree.
  expectError<std::runtime_error>(
      [&] {
        // A zero in place of the 32-bit id is how cereal stores a null polymorphic pointer. The
        // load has to notice it before it asks the tree for its type.
        fromBytes(littleEndianBytes(uint32_t{3}) + savedString(libraryVersion) +
                  littleEndianBytes(uint32_t{0}));
      },
      "Deserialization resulted in null archive.");
}

TEST(PAXPersistenceTest, OlderClassVersionsAreCheckedBeforeTheBackend) {
  for (uint32_t version : {0U, 1U}) {
    expectError<std::invalid_argument>(
        [&] {
          // What follows the version string is no backend at all, so getting this message shows
          // that the load stopped at the class version. The build tag after the plus is cut, which
          // leaves v0.8.1.
          fromBytes(littleEndianBytes(version) + savedString("0.8.1+abcdef") + "trailing bytes");
        },
        "The model you are loading is not compatible with the current version of kestrin "
        "(v0.9.17). Please downgrade to the version the model was saved with (v0.8.1)");
  }
}

TEST(PAXPersistenceTest, ClassVersionTwoHoldsTheBackendBehindAPolymorphicPointer) {
  auto front = testing::trainedClassifier();
  const auto& backend = dynamic_cast<const PAXClassifier&>(front->backend());
  const std::string header = littleEndianBytes(uint32_t{2}) + savedString("0.9.3+0123456");
  auto loaded = fromBytes(header + testing::legacyClassifierBytes(backend, 1));
  ASSERT_NE(dynamic_cast<const PAXClassifier*>(&loaded->backend()), nullptr);
  const MapInputBatch rows = testing::frontCases().at(0).rows;
  EXPECT_EQ(predictions(*loaded, rows), predictions(*front, rows));
  EXPECT_FALSE(loaded->isV1());

  // The backend's own class version is checked too.
  EXPECT_THROW(fromBytes(header + testing::legacyClassifierBytes(backend, 2)),
               std::invalid_argument);
}

// The load replaces an older Mach backend with a PAXMach that keeps its 10 entities and its
// predictions. Both settings of rlhf are run because the new backend must have balancing samples
// exactly when the option was on.
TEST(PAXPersistenceTest, ClassVersionTwoUpgradesAnOlderMachBackend) {
  const std::string header = littleEndianBytes(uint32_t{2}) + savedString("0.9.3+0123456");
  for (const bool rlhf : {false, true}) {
    ArgumentMap options = testing::fewHashes();
    options.set("rlhf", rlhf);
    auto older = testing::buildClassifier(10, options);
    older->train(testing::lines({"text,id", "red apple,1", "green leaf,2"}), 0.05F, 2, {}, nullptr,
                 {}, {}, testing::quietTraining(), nullptr, {}, {});
    auto loaded = fromBytes(header + testing::legacyClassifierBytes(*older));
    EXPECT_FALSE(loaded->isV1());
    const auto* newer = dynamic_cast<const PAXMach*>(&loaded->backend());
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->machIndex()->numEntities(), 10U);
    EXPECT_EQ(newer->balancingSamples().has_value(), rlhf);
    const MapInputBatch rows = {{{"text", "red apple"}}, {{"text", "green leaf"}}};
    EXPECT_EQ(dynamic_cast<PAXMach&>(loaded->backend()).predictImpl(rows, false, false, 1),
              older->predictImpl(rows, false, 1));
    // Now a model of the only form written.
    EXPECT_NE(dynamic_cast<const PAXMach*>(&fromBytes(streamBytes(*loaded))->backend()), nullptr);
  }

  // A model the newer backend cannot take fails the load.
  auto dated = testing::buildClassifier(10, testing::fewHashes(), true,
                                        {{"day", std::make_shared<DateDataType>()}});
  expectError<std::invalid_argument>(
      [&] { fromBytes(header + testing::legacyClassifierBytes(*dated)); },
      "Cannot convert non text based models.");
}

TEST(PAXPersistenceTest, ClassVersionTwoWithoutABackendIsRefused) {
  const std::string header = littleEndianBytes(uint32_t{2}) + savedString(libraryVersion);
  const std::string name = "kestrin::automl::pax::PAXClassifier";
  // Two forms of a null pointer: an id of zero, or the high bit announcing a new class with id 1,
  // its name, and a zero byte saying that no object follows.
  for (const std::string& pointer :
       {littleEndianBytes(uint32_t{0}),
        littleEndianBytes(uint32_t{0x80000001}) + savedString(name) + '\0'}) {
    expectError<std::invalid_argument>([&] { fromBytes(header + pointer); },
                                       "Corrupt archive: the saved model holds no backend.");
  }
  // Marked as the abstract base itself.
  EXPECT_THROW(fromBytes(header + littleEndianBytes(uint32_t{0x40000000}) + '\1'), std::exception);
}

// A registered class that is no backend used to be built, then refused by
// the failing cast and never freed.
TEST(PAXPersistenceTest, ClassVersionTwoNamingAClassThatIsNoBackendIsRefused) {
  // The name is the registered one that goes into the bytes, the type is the spelling the error
  // reports, and the body is a presence byte of 1 followed by the value.
  struct Case {
    std::string name;
    std::string type;
    std::string body;
  };
  const std::string header = littleEndianBytes(uint32_t{2}) + savedString("0.9.0");
  // The second body is complete: a count of 2^20 and then 4 * 2^20 = 4194304 zero bytes for that
  // many floats. The refusal therefore rests on the class and not on a truncated read.
  for (const Case& test : std::vector<Case>{
           {"kestrin::ar::Value<bool>", "kestrin::ar::Value<bool>", std::string("\1\1", 2)},
           {"kestrin::ar::Value<std::vector<float>>",
            "kestrin::ar::Value<std::vector<float, std::allocator<float> > >",
            '\1' + littleEndianBytes(uint64_t{1} << 20) + std::string(size_t{4} << 20, '\0')}}) {
    expectError<std::runtime_error>(
        [&] {
          fromBytes(header + littleEndianBytes(uint32_t{0x80000001}) + savedString(test.name) +
                    test.body);
        },
        "Corrupt archive: a pointer to kestrin::automl::pax::PAXBackend refers to an object of "
        "type " +
            test.type + ".");
  }
}

// Its tree cannot be built.
class UnsavableBackend final : public testing::MinimalBackend {
 public:
  ar::ArchivePtr toArchive(bool) const final { throw std::runtime_error("no tree"); }
};

// Opening the path for writing would empty the file, so the tree has to be built, and fail, before
// that happens.
TEST(PAXPersistenceTest, FailedSaveKeepsThePreviousFile) {
  TempPath path("pax_kept");
  std::ofstream(path.str()) << "previous";
  PAX front(std::make_unique<UnsavableBackend>());
  EXPECT_THROW(front.save(path.str()), std::runtime_error);
  EXPECT_THROW(front.checkpoint(path.str()), std::runtime_error);
  EXPECT_EQ(readFile(path.str()), "previous");

  const std::string unopenable = ::testing::TempDir() + "no_such_dir/model";
  // A backend that can be saved is needed here, or the error would come from the tree and not from
  // the path.
  expectError<std::runtime_error>([&] { testing::trainedClassifier()->save(unopenable); },
                                  "Unable to open output file '" + unopenable + "'");
  expectError<std::runtime_error>([&] { PAX::load(unopenable); },
                                  "Unable to open input file '" + unopenable + "'");
}

}  // namespace
}  // namespace kestrin::automl::pax
