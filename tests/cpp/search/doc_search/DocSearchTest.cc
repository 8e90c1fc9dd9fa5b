/*
 * Tests the document search index from construction to saved files. Documents are sets of dense
 * embeddings filed under centroid ids that the caller supplies, usually from getNearestCentroids.
 * A query gathers the documents filed under its centroids, keeps those with the highest counts and
 * reranks them. Many tests compare the serialized bytes of an index before and after a call, which
 * reveals changes that no getter would show. Most use four centroids on the axes of a plane, so
 * that expected results can be worked out by hand.
 */
#include "search/doc_search/DocSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "search/TempDirectory.h"
#include "utils/Exceptions.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::search {
namespace {

using Rows = std::vector<std::vector<float>>;
using Results = std::vector<DocSearch::Result>;

const char* kDeletion = "Function not yet implemented: Deleting documents is not yet implemented.";

VornBatch batchOf(const Rows& rows) {
  std::vector<VornVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(VornVector::makeDenseVector(row));
  }
  return VornBatch(std::move(vectors));
}

// Serves as a fingerprint of the whole saved state: equal strings mean that nothing written to the
// stream has changed.
std::string bytesOf(const DocSearch& index) {
  std::ostringstream output;
  index.saveToStream(output);
  return output.str();
}

std::unique_ptr<DocSearch> fromBytes(const std::string& bytes) {
  std::istringstream input(bytes);
  return DocSearch::loadFromStream(input);
}

// Copies the bytes because the position need not be aligned for a uint32_t. The word is read in
// the machine's own byte order, and position + 4 must not exceed the size.
uint32_t wordAt(const std::string& bytes, size_t position) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + position, sizeof(word));
  return word;
}

// Four centroids on the axes of the plane.
DocSearch axesIndex() { return DocSearch(4, 16, 2, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}); }

TEST(DocSearch, ConstructionChecksItsArguments) {
  struct Case {
    uint32_t hashes_per_table;
    uint32_t num_tables;
    uint32_t dense_dim;
    Rows centroids;
    std::string message;
  };
  const std::string zero =
      "The passed in dense dimension, number of tables, and hashes per table must all be greater "
      "than 0.";
  // The third row has a zero dimension and also no centroids, which fixes that the check for zeros
  // comes first.
  for (const auto& [k, l, d, centroids, message] : std::vector<Case>{
           {0, 4, 2, {{1, 2}}, zero},
           {4, 0, 2, {{1, 2}}, zero},
           {4, 4, 0, {}, zero},
           {4, 4, 2, {}, "Must pass in at least one centroid, found 0."},
           {4,
            4,
            2,
            {{1, 2}, {3}},
            "Every centroids must have dimension equal to dense_dim. Instead found centroid 1 with "
            "dimension of 1 and passed in dense_dim of 2"},
       }) {
    testing::expectError<std::invalid_argument>([&] { DocSearch(k, l, d, centroids); }, message);
  }
}

TEST(DocSearch, ProbesTwoCentroidsWhenItHasThem) {
  // The probe count is the smaller of 2 and the number of centroids, so a lone centroid is not
  // asked for twice.
  EXPECT_EQ(DocSearch(2, 2, 1, {{1}}).nprobeQuery(), 1u);
  EXPECT_EQ(DocSearch(2, 2, 1, {{1}, {2}}).nprobeQuery(), 2u);
  EXPECT_EQ(DocSearch(2, 2, 1, {{1}, {2}, {3}}).nprobeQuery(), 2u);
}

TEST(DocSearch, NearestCentroidsByInnerProductLowerIdsWinningTies) {
  // Centroids 2 and 5 are equal.
  DocSearch index(2, 2, 2, {{-1, 0}, {0, -1}, {1, 1}, {-1, -1}, {0.5, 0}, {1, 1}});
  struct Case {
    Rows embeddings;
    uint32_t k;
    std::vector<uint32_t> expected;
  };
  // For {1, 0} the products are -1, 0, 1, -1, 0.5 and 1, so centroids 2 and 5 tie and k=1 keeps 2.
  // For {0, 1} the third place is a tie at 0 between 0 and 4, which 0 wins. The results are in
  // ascending id order, not by score.
  for (const auto& [embeddings, k, expected] : std::vector<Case>{
           {{{1, 0}}, 1, {2}},
           {{{1, 0}}, 2, {2, 5}},
           {{{0, 1}}, 3, {0, 2, 5}},
           {{{1, 0}, {0, -1}, {1, 0}}, 1, {1, 2}},
       }) {
    EXPECT_EQ(index.getNearestCentroids(batchOf(embeddings), k), expected);
  }
}

TEST(DocSearch, AddsDocumentsOnceAndNeverDeletes) {
  auto index = axesIndex();
  EXPECT_TRUE(index.add_doc(batchOf({{1, 0}}), {0}, "first", "one"));
  // The word at byte 8 is 0 after the first document and 1 after the second, one less than the
  // number of documents.
  EXPECT_EQ(wordAt(bytesOf(index), 8), 0u);
  EXPECT_TRUE(index.add_doc(batchOf({{0, 1}}), {1}, "second", ""));
  EXPECT_EQ(wordAt(bytesOf(index), 8), 1u);
  EXPECT_EQ(index.numDocuments(), 2u);

  const std::string before = bytesOf(index);
  // Adding under an existing id would mean replacing the document, so it fails with the same error
  // as a deletion.
  testing::expectError<exceptions::NotImplemented>(
      [&] {
        index.add_doc(batchOf({{0, 1}}), {1}, "first", "other");
      },
      kDeletion);
  testing::expectError<exceptions::NotImplemented>([&] { index.delete_doc("second"); }, kDeletion);
  // An unknown id leaves nothing to delete, so the call returns false instead of throwing.
  EXPECT_FALSE(index.delete_doc("third"));
  EXPECT_EQ(bytesOf(index), before);
  EXPECT_EQ(index.get_doc("first"), "one");
  // A document stored with empty text returns an empty string, whereas an unknown id returns
  // nullopt.
  EXPECT_EQ(index.get_doc("second"), "");
  EXPECT_EQ(index.get_doc("third"), std::nullopt);
}

TEST(DocSearch, AFailedAddChangesNothing) {
  auto index = axesIndex();
  index.add_doc(batchOf({{1, 0}}), {0}, "kept", "text");
  const std::string before = bytesOf(index);
  testing::expectError<std::out_of_range>(
      [&] {
        // Centroid 0 is valid and 4 is just past the last, so the document must not stay filed
        // under 0 when the second id fails.
        index.add_doc(batchOf({{1, 0}, {0, 1}}), {0, 4}, "new", "text");
      },
      "vector");
  testing::expectError<std::invalid_argument>(
      [&] {
        // The first embedding is valid and the second has the wrong dimension, so the message must
        // name position 1.
        index.add_doc(batchOf({{1, 0}, {0, 1, 2}}), {0}, "new", "text");
      },
      "Embedding 1 has dimension 3 but should have dimension equal to the original passed in "
      "dense dimension, 2");
  VornBatch sparse({VornVector::makeSparseVector({0, 1}, {1, 1})});
  testing::expectError<std::invalid_argument>([&] { index.add_doc(sparse, {0}, "new", "text"); },
                                              "Embedding 0 is sparse but should be dense");
  testing::expectError<std::invalid_argument>(
      [&] { index.getNearestCentroids(batchOf({{1}}), 1); },
      "Embedding 0 has dimension 1 but should have dimension equal to the original passed in "
      "dense dimension, 2");
  // One comparison after all the failures covers each of them, since a change by any would still
  // show in the bytes.
  EXPECT_EQ(bytesOf(index), before);
  EXPECT_EQ(index.get_doc("new"), std::nullopt);
}

TEST(DocSearch, QueryChecksItsArguments) {
  auto index = axesIndex();
  index.add_doc(batchOf({{1, 0}}), {0}, "a", "text");
  struct Case {
    Rows embeddings;
    uint32_t top_k;
    uint32_t num_to_rerank;
    std::string message;
  };
  // The first row breaks two rules, having no embeddings and a top_k of 0, and the missing
  // embeddings are reported first. In the last row both embeddings are too long, and the first is
  // the one named.
  for (const auto& [embeddings, top_k, num_to_rerank, message] : std::vector<Case>{
           {{}, 0, 0, "Need at least one query vector but found 0"},
           {{{1, 0}}, 0, 5, "The passed in top_k must be at least 1, was 0"},
           {{{1, 0}}, 10, 5, "The passed in top_k must be <= the passed in num_to_rerank"},
           {{{1, 0, 0}, {1, 0, 0}},
            1,
            5,
            "Embedding 0 has dimension 3 but should have dimension equal to the original passed "
            "in dense dimension, 2"},
       }) {
    testing::expectError<std::invalid_argument>(
        [&] { index.query(batchOf(embeddings), {0}, top_k, num_to_rerank); }, message);
  }
  testing::expectError<std::out_of_range>(
      [&] {
        index.query(batchOf({{1, 0}}), {0, 4}, 1, 5);
      },
      "vector");
}

TEST(DocSearch, QueriesCountFilingsBeforeReranking) {
  auto empty = axesIndex();
  // Probing centroids without documents is not an error and gives an empty result.
  EXPECT_EQ(empty.query(batchOf({{1, 0}}), {0, 1}, 5, 10), Results{});

  // This files east and north-east under centroid 0, north-east and north under 1, and west under
  // 2.
  auto index = axesIndex();
  index.add_doc(batchOf({{1, 0}}), {0}, "east", "e");
  index.add_doc(batchOf({{0.7F, 0.7F}}), {0, 1}, "north-east", "ne");
  index.add_doc(batchOf({{0, 1}}), {1}, "north", "n");
  index.add_doc(batchOf({{-1, 0}}), {2}, "west", "w");

  auto all = index.query(batchOf({{1, 0}}), {0, 1}, 3, 10);
  // A set, because this part checks which documents are found and not their order.
  std::set<std::string> found;
  for (const auto& [doc_id, text] : all) {
    EXPECT_EQ(index.get_doc(doc_id), text);
    found.insert(doc_id);
  }
  EXPECT_EQ(found, (std::set<std::string>{"east", "north-east", "north"}));
  // Fewer candidates than top_k give fewer results.
  EXPECT_EQ(index.query(batchOf({{1, 0}}), {2}, 3, 10), (Results{{"west", "w"}}));

  struct Case {
    std::vector<uint32_t> centroid_ids;
    std::string candidate;
  };
  // With num_to_rerank at 1, only the document with the best count survives to be reranked, so the
  // answer shows the choice made by counting. For {0, 1}, north-east counts 2 and beats east,
  // although east holds exactly the query vector. For {2, 0, 0}, east and north-east both count 2
  // against 1 for west, and east was met first.
  for (const auto& [centroid_ids, candidate] : std::vector<Case>{
           // Filed under both probed centroids: a count of 2.
           {{0, 1}, "north-east"},
           // Equal counts: the first met in probe order.
           {{0}, "east"},
           {{1}, "north-east"},
           // A repeated centroid counts its bucket twice.
           {{0, 2, 2}, "west"},
           {{2, 0, 0}, "east"},
       }) {
    EXPECT_EQ(index.query(batchOf({{1, 0}}), centroid_ids, 1, 1),
              (Results{{candidate, index.get_doc(candidate).value()}}));
  }
}

// Normally distributed components give directions with no preferred axis, and dividing by the
// length puts each row on the unit sphere.
Rows unitVectors(size_t count, uint32_t dim, std::mt19937& generator) {
  random::NormalDistribution<float> normal(0, 1);
  Rows rows(count, std::vector<float>(dim));
  for (auto& row : rows) {
    float norm = 0;
    for (float& value : row) {
      value = normal(generator);
      // Holds the squared length, hence the square root in the division below.
      norm += value * value;
    }
    for (float& value : row) {
      value /= std::sqrt(norm);
    }
  }
  return rows;
}

// Moves each row by a random vector of length scale. At 0.1 a unit vector keeps a cosine of at
// least about 0.995 with its original. The result is not normalized again, and rows must not be
// empty because rows[0] supplies the dimension.
Rows noisy(const Rows& rows, float scale, std::mt19937& generator) {
  Rows noise = unitVectors(rows.size(), rows[0].size(), generator);
  Rows result = rows;
  for (size_t i = 0; i < rows.size(); i++) {
    for (size_t j = 0; j < rows[i].size(); j++) {
      result[i][j] += scale * noise[i][j];
    }
  }
  return result;
}

TEST(DocSearch, FindsEachDocumentFromNoisyCopiesOfItsVectors) {
  constexpr uint32_t kDim = 32;
  constexpr size_t kDocs = 60;
  constexpr size_t kVectorsPerDoc = 5;
  std::mt19937 generator(17);
  // The seeds are set before the index is built. The generator then supplies centroids, documents
  // and noise in turn, so an extra draw anywhere changes all the data after it.
  set_seed(3);
  DocSearch index(3, 64, kDim, unitVectors(16, kDim, generator));
  std::vector<Rows> documents;
  for (size_t d = 0; d < kDocs; d++) {
    documents.push_back(unitVectors(kVectorsPerDoc, kDim, generator));
    // The index stores a noisy copy and the query below uses another, so the two differ by at most
    // 0.2 per vector. Unrelated unit vectors in 32 dimensions have inner products of only about
    // 0.18 in size.
    VornBatch batch = batchOf(noisy(documents.back(), 0.1F, generator));
    index.add_doc(batch, index.getNearestCentroids(batch, 1), std::to_string(d), "");
  }
  for (size_t d = 0; d < kDocs; d++) {
    VornBatch query = batchOf(noisy(documents[d], 0.1F, generator));
    // Documents were filed under one centroid per vector, but the query probes two, so a vector
    // that noise pushes across a boundary can still be found. The rerank limit of 8192 is far
    // above the 60 documents, so counting discards none of them.
    auto results = index.query(query, index.getNearestCentroids(query, 2), 1, 8192);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, std::to_string(d));
  }
}

// Three documents on an axes index.
void addSavedDocuments(DocSearch& index) {
  // The number of centroid ids need not match the number of embeddings: here two vectors share one
  // id, and the next document has one vector under two.
  index.add_doc(batchOf({{1, 0}, {0.9F, 0.1F}}), {0}, "east", "e");
  index.add_doc(batchOf({{0.7F, 0.7F}}), {0, 1}, "north-east", "ne");
  index.add_doc(batchOf({{0, 1}, {-0.2F, 1}, {0.1F, 0.9F}}), {1}, "north", "n");
}

// Collects results for three fixed queries so that two indexes can be compared at once. The query
// {-1, -1} probes centroids 2 and 3, where addSavedDocuments files nothing, so it also covers an
// empty answer.
std::vector<Results> answers(const DocSearch& index) {
  std::vector<Results> results;
  for (const Rows& query : std::vector<Rows>{{{1, 0}}, {{0, 1}, {0.5F, 0.5F}}, {{-1, -1}}}) {
    VornBatch batch = batchOf(query);
    results.push_back(index.query(batch, index.getNearestCentroids(batch, 2), 3, 10));
  }
  return results;
}

TEST(DocSearch, SavesAndLoadsItsFile) {
  testing::TempDirectory directory;
  const std::string path = directory.path("index");
  auto index = axesIndex();
  addSavedDocuments(index);
  index.serialize_to_file(path);
  auto loaded = DocSearch::deserialize_from_file(path);
  // Comparing against the live index rather than fixed results covers both the documents found and
  // their order.
  EXPECT_EQ(answers(*loaded), answers(index));
  EXPECT_EQ(loaded->get_doc("north"), "n");

  std::ifstream file(path, std::ios::binary);
  // The extra parentheses keep the compiler from reading this line as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // EXPECT_TRUE on the comparison avoids printing two long binary strings on failure, as EXPECT_EQ
  // would.
  EXPECT_TRUE(bytes == bytesOf(index));
  // The length is passed because a string built from the literal alone would stop at its first
  // zero byte.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4));

  // Adding to a loaded index continues its ids and its hash function.
  loaded->add_doc(batchOf({{-1, 0}}), {2}, "west", "w");
  // The same document goes into both indexes. Filed under centroid 2, it is now found by the {-1,
  // -1} query, which had no candidates before.
  index.add_doc(batchOf({{-1, 0}}), {2}, "west", "w");
  EXPECT_EQ(answers(*loaded), answers(index));

  auto empty = axesIndex();
  auto reloaded = fromBytes(bytesOf(empty));
  EXPECT_EQ(reloaded->numDocuments(), 0u);
  EXPECT_EQ(reloaded->query(batchOf({{1, 0}}), {0, 1}, 1, 1), Results{});

  testing::expectError<std::runtime_error>(
      [&] { DocSearch::deserialize_from_file(directory.path("missing")); },
      "Unable to open input file '" + directory.path("missing") + "'");
}

TEST(DocSearch, DamagedFilesAreRefused) {
  // Few hashes keep the hash function's part of the file, and the sweep, short.
  DocSearch saved(2, 4, 2, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}});
  addSavedDocuments(saved);
  const std::string bytes = bytesOf(saved);
  // Every proper prefix must be refused, from the empty input to the file short of its last byte.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_THROW(fromBytes(bytes.substr(0, length)), std::exception) << "length " << length;
  }
  // Flips in values and texts load; whatever loads must work.
  size_t loaded = 0;
  for (size_t position = 0; position < bytes.size(); position++) {
    // The masks flip the lowest bit, the highest bit and all bits, so a byte of 0x02 becomes 0x03,
    // 0x82 and 0xfd.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string damaged = bytes;
      damaged[position] = static_cast<char>(damaged[position] ^ flip);
      try {
        auto index = fromBytes(damaged);
        answers(*index);
        // Adding a document exercises the write path on the damaged state, and the queries after
        // it read the result.
        index->add_doc(batchOf({{0.5F, -0.5F}}), {3}, "added", "a");
        answers(*index);
        // Reached only when the load, both rounds of queries and the add have all finished without
        // an exception.
        loaded++;
      } catch (const std::exception&) {
      }
    }
  }
  // Without this check the sweep would also pass if every flip were refused and no damaged index
  // were ever queried.
  EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace kestrin::search
