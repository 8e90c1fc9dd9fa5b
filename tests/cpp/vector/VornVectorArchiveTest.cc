/*
 * Pins the binary archive format of VornVector: what the bytes are, what comes back from them, and
 * what a damaged stream does. bytesOf and fromBytes are the two halves of a round trip, and
 * expectSame judges the result. Expected bytes are put together by hand with raw, so a layout
 * change made equally to saving and loading still fails here.
 */
#include "archive/BinaryArchives.h"
#include "vector/VornVector.h"

#include <gtest/gtest.h>
#include <cereal/types/vector.hpp>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"

namespace kestrin {
namespace {

// The inner scope destroys the archive before the stream is read, so anything written as late as
// its destruction is included.
std::string bytesOf(const VornVector& vector) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    archive(vector);
  }
  return stream.str();
}

VornVector fromBytes(const std::string& bytes) {
  return testing::valueFromBinaryBytes<VornVector>(bytes);
}

// Copies the values' memory as it stands, so the expected numbers have the byte order of the
// machine running the test.
template <class T>
std::string raw(const std::vector<T>& values) {
  return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)};
}

void expectSame(const VornVector& loaded, const VornVector& original) {
  EXPECT_TRUE(loaded.owns_memory);
  // Stops this helper on a length mismatch, since the memcmp below reads original.len floats from
  // both arrays.
  ASSERT_EQ(loaded.len, original.len);
  EXPECT_EQ(loaded.isDense(), original.isDense());
  EXPECT_EQ(loaded.hasGradients(), original.hasGradients());
  EXPECT_EQ(loaded.toString(), original.toString());
  if (original.hasGradients()) {
    // Gradients need their own check because toString prints only ids and activations.
    EXPECT_EQ(std::memcmp(loaded.gradients, original.gradients, original.len * sizeof(float)), 0);
  }
}

TEST(VornVectorArchive, WritesTheLegacyLayout) {
  auto vector = VornVector::makeSparseVectorWithGradients({7, 2}, {0.5, 1});
  vector.gradients[1] = -3;
  // Count, sparse flag, gradient flag, ids, activations, gradients: 4 + 1 + 1 + 8 + 8 + 8 = 30
  // bytes.
  std::string expected = raw<uint32_t>({2}) + "\x01\x01" + raw<uint32_t>({7, 2}) +
                         raw<float>({0.5, 1}) + raw<float>({0, -3});
  EXPECT_EQ(bytesOf(vector), expected);

  // The explicit length 2 keeps the zero bytes, which would otherwise end the literal at once. A
  // dense vector stores no ids.
  std::string dense = raw<uint32_t>({2}) + std::string("\x00\x00", 2) + raw<float>({4, 5});
  EXPECT_EQ(bytesOf(VornVector::makeDenseVector({4, 5})), dense);
}

TEST(VornVectorArchive, RoundTripsEveryKindOfVector) {
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeDenseVector({0.5, 1, 2}));
  vectors.push_back(VornVector::makeDenseVectorWithGradients({1, -1}));
  vectors.push_back(VornVector::makeSparseVector({7, 2, 7}, {0.5, 1, 3}));
  vectors.push_back(VornVector::makeSparseVectorWithGradients({4}, {2}));
  vectors.push_back(VornVector());
  vectors[1].gradients[0] = 6;
  for (const auto& vector : vectors) {
    expectSame(fromBytes(bytesOf(vector)), vector);
  }

  std::ostringstream out;
  {
    ar::BinaryOutputArchive archive(out);
    archive(vectors);
  }
  std::istringstream in(out.str());
  ar::BinaryInputArchive archive(in);
  std::vector<VornVector> loaded;
  archive(loaded);
  ASSERT_EQ(loaded.size(), vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    expectSame(loaded[i], vectors[i]);
  }
}

// A vector of length 0 never counts as dense, so the sparse flag is written as 1 and loading
// allocates an id array.
TEST(VornVectorArchive, EmptyDenseVectorLoadsAsSparse) {
  VornVector empty_dense = VornVector::makeDenseVector({});
  std::string bytes = bytesOf(empty_dense);
  EXPECT_EQ(bytes, raw<uint32_t>({0}) + std::string("\x01\x00", 2));
  VornVector loaded = fromBytes(bytes);
  EXPECT_EQ(loaded.len, 0u);
  EXPECT_NE(loaded.active_neurons, nullptr);
  EXPECT_FALSE(loaded.isDense());
}

TEST(VornVectorArchive, LoadingReplacesTheVectorsContents) {
  std::istringstream stream(bytesOf(VornVector::makeDenseVector({3, 4})));
  ar::BinaryInputArchive archive(stream);
  std::vector<float> storage = {1};
  VornVector view(nullptr, storage.data(), nullptr, 1);
  archive(view);
  EXPECT_TRUE(view.owns_memory);
  EXPECT_EQ(view.toString(), "[3, 4]");
  // The load gave the view arrays of its own instead of writing 3 through the borrowed pointer.
  EXPECT_EQ(storage[0], 1);
}

TEST(VornVectorArchive, CorruptStreamsFailCleanly) {
  auto original = VornVector::makeSparseVectorWithGradients({7, 2}, {0.5, 1});
  std::string bytes = bytesOf(original);

  std::vector<std::string> corrupt;
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    corrupt.push_back(bytes.substr(0, cut));
  }
  // Even the smallest count is too big: 3 entries need 6 + 3 * 12 = 42 bytes, and the stream has
  // 30.
  for (uint32_t len : {3U, 1000U, 0xFFFFFFFFU}) {
    std::string inflated = bytes;
    std::memcpy(inflated.data(), &len, sizeof(len));
    corrupt.push_back(inflated);
  }
  // The two flags sit right after the four-byte count, and only 0 and 1 are accepted.
  for (size_t flag : {4, 5}) {
    std::string bad_flag = bytes;
    bad_flag[flag] = '\x02';
    corrupt.push_back(bad_flag);
  }

  for (const auto& data : corrupt) {
    std::istringstream stream(data);
    ar::BinaryInputArchive archive(stream);
    VornVector target = VornVector::makeDenseVector({9});
    EXPECT_THROW(archive(target), std::runtime_error) << data.size();
    // A failed load must leave the target as it was, not half replaced.
    EXPECT_EQ(target.toString(), "[9]");
  }
}

TEST(VornVectorArchive, CountBeyondTheBytesLeftIsNamed) {
  // 1000 floats take 4000 bytes, but only two floats, 8 bytes, follow the header.
  std::string bytes = raw<uint32_t>({1000}) + std::string("\x00\x00", 2) + raw<float>({1, 2});
  try {
    fromBytes(bytes);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to read 4000 bytes from input stream! Read 8");
  }
}

}  // namespace
}  // namespace kestrin
