/*
 * Tests the size rules of a dataset made of batches, and its binary file format. `batchesOfSizes`
 * builds input where only the batch sizes matter, and `vectorsText` turns a dataset into text so
 * that a saved and a loaded one can be compared. The corruption test saves a good file, edits its
 * bytes through `readFile` and `writeFile`, and expects each load to throw.
 */
#include "dataset/InMemoryDataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using kestrin::testing::expectError;

// A size of 0 gives an empty batch, which the refusal cases need. All vectors are equal, so the
// tests depend on the sizes alone.
std::vector<VornBatch> batchesOfSizes(const std::vector<uint32_t>& sizes) {
  std::vector<VornBatch> batches;
  for (uint32_t size : sizes) {
    batches.emplace_back(
        std::vector<VornVector>(size, VornVector::singleElementSparseVector(0, 1)));
  }
  return batches;
}

// Sizes 3, 3, 2 are allowed because only the last batch may be smaller. The batch size is that of
// the full batches, 3, and a single batch sets it by itself.
TEST(InMemoryDataset, CountsVectorsOfEqualBatches) {
  InMemoryDataset dataset(batchesOfSizes({3, 3, 2}));
  EXPECT_EQ(dataset.len(), 8u);
  EXPECT_EQ(dataset.batchSize(), 3u);
  EXPECT_EQ(dataset.numBatches(), 3u);

  InMemoryDataset single(batchesOfSizes({5}));
  EXPECT_EQ(single.len(), 5u);
  EXPECT_EQ(single.batchSize(), 5u);
}

TEST(InMemoryDataset, RefusesUnevenBatches) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "Must pass in at least one batch to the dataset constructor but found 0."},
           {{0, 1}, "The first batch was found to have an invalid length of 0."},
           {{3, 2, 2}, "All batches but the last batch must have the same size."},
           {{2, 3},
            "The last batch in the dataset is larger than the others, when it should "
            "be equal to or smaller than them in length."},
           {{2, 0}, "The last batch was found to have an invalid length of 0."}}) {
    expectError<std::invalid_argument>([&] { InMemoryDataset dataset(batchesOfSizes(c.sizes)); },
                                       c.message);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so a load that follows sees all
  // the bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string vectorsText(const InMemoryDataset& dataset) {
  std::string text;
  for (const VornBatch& batch : dataset.batches()) {
    // The bar marks where each batch starts, so vectors that move to another batch change the
    // text. The "g" does the same for gradients that are lost or added.
    text += "|";
    for (const VornVector& vector : batch.vectors) {
      text += vector.toString() + (vector.hasGradients() ? "g" : "") + ";";
    }
  }
  return text;
}

TEST(InMemoryDataset, SavesAndLoadsItsBatches) {
  std::vector<VornBatch> batches;
  // The batches mix sparse, dense, gradient-carrying and empty vectors, so each kind has to
  // survive the round trip. Their sizes are 2, 2 and 1, hence the length of 5 below.
  batches.emplace_back(std::vector<VornVector>{VornVector::makeSparseVector({3, 1}, {0.5, 2}),
                                               VornVector::makeDenseVector({1, 2, 3})});
  batches.emplace_back(
      std::vector<VornVector>{VornVector::makeDenseVectorWithGradients({4}), VornVector()});
  batches.emplace_back(std::vector<VornVector>{VornVector::singleElementSparseVector(9, -1)});
  const InMemoryDataset saved(std::move(batches));
  const std::string path = ::testing::TempDir() + "in_memory_dataset.bin";
  saved.save(path);

  auto loaded = InMemoryDataset::load(path);
  EXPECT_EQ(vectorsText(*loaded), vectorsText(saved));
  EXPECT_EQ(loaded->len(), 5u);
  EXPECT_EQ(loaded->batchSize(), 2u);
  EXPECT_EQ(loaded->numBatches(), 3u);

  expectError<std::runtime_error>([] { InMemoryDataset::load("/nonexistent/dataset.bin"); },
                                  "Unable to open input file '/nonexistent/dataset.bin'");
}

// A corrupt file raises, never crashes: every cut, every stored count
// changed, and stored sizes that disagree with the batches.
TEST(InMemoryDataset, RefusesCorruptFiles) {
  const std::string path = ::testing::TempDir() + "corrupt_dataset.bin";
  InMemoryDataset(batchesOfSizes({2, 2, 1})).save(path);
  const std::string bytes = readFile(path);

  // The loop stops short of the full size because the whole file is valid. A cut of 0 tests an
  // empty file.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    writeFile(path, bytes.substr(0, cut));
    EXPECT_ANY_THROW(InMemoryDataset::load(path)) << cut;
  }

  // The number of batches, then the first batch's number of vectors.
  for (size_t offset : {size_t(0), size_t(8)}) {
    // The true counts are 3 batches and 2 vectors in the first one, so 0 and 4 are wrong at either
    // offset. The two huge values must raise an error too.
    for (uint64_t count : {uint64_t(0), uint64_t(4), uint64_t(1) << 40, ~uint64_t(0)}) {
      std::string edited = bytes;
      std::memcpy(edited.data() + offset, &count, sizeof(count));
      writeFile(path, edited);
      EXPECT_ANY_THROW(InMemoryDataset::load(path)) << offset << " " << count;
    }
  }

  struct Case {
    size_t from_end;
    uint64_t value;
  };
  // The two numbers edited here lie in the last 16 bytes. The saved dataset has 5 vectors and a
  // batch size of 2, and none of the values written equals either.
  for (const auto& [from_end, value] : std::vector<Case>{{16, 6}, {16, 0}, {8, 3}, {8, 1}}) {
    std::string edited = bytes;
    std::memcpy(edited.data() + edited.size() - from_end, &value, sizeof(value));
    writeFile(path, edited);
    EXPECT_THROW(InMemoryDataset::load(path), std::invalid_argument) << from_end << " " << value;
  }

  // Batches of sizes 3, 2, 2 are refused as the constructor refuses them.
  std::string uneven = bytes;
  // The first vector starts at byte 16, after two 8-byte counts, and takes 14 bytes. Inserting a
  // copy and raising the count to 3 keeps the file readable while the first batch outgrows the
  // second. The sizes at the end stay unedited, yet the error expected is the one about uneven
  // batches.
  const std::string vector_bytes = bytes.substr(16, 14);
  uneven.insert(16, vector_bytes);
  uint64_t three = 3;
  std::memcpy(uneven.data() + 8, &three, sizeof(three));
  writeFile(path, uneven);
  expectError<std::invalid_argument>([&] { InMemoryDataset::load(path); },
                                     "All batches but the last batch must have the same size.");
}

}  // namespace
}  // namespace kestrin::dataset
