/*
 * Checks a store that keeps a limited number of feature rows per document and draws batches spread
 * evenly over the documents. Rows enter one at a time, from a column map or from an older store,
 * and leave as a column map, either drawn at random or all at once. The store has two saved forms,
 * an archive tree and a binary one; both keep the rows and limits but not the position of the
 * random generator. The tests therefore compare contents as ordered maps, and compare draws just
 * where the generators are known to start alike. The last ones feed the loaders damaged input.
 */
#include "automl/pax/mach/BalancingSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::automl::pax {
namespace {

using Sample = BalancingSamples::Sample;

// The store is given its column names at construction, and the tests use the same constants to
// read drawn columns back.
constexpr const char* kIndices = "__featurized_input_indices__";
constexpr const char* kValues = "__featurized_input_values__";
constexpr const char* kLabels = "__mach_labels__";
constexpr const char* kDocIds = "__mach_doc_ids__";

// The dimensions are fixed at 100 for tokens and 50 for labels, so token 100 and label 50 are the
// first values out of range in the tests below.
BalancingSamples makeStore(uint64_t max_docs, uint64_t max_samples_per_doc) {
  return BalancingSamples(kIndices, kValues, kLabels, kDocIds, 100, 50, max_docs,
                          max_samples_per_doc);
}

// A row whose token k and bucket tell it apart from the others.
Sample sampleNumbered(uint32_t k) { return {{k, k + 1}, {0.5F, 1.5F}, {k % 50}}; }

std::string binaryOf(const BalancingSamples& store) {
  std::ostringstream stream;
  {
    // The inner scope ends the archive before the string is taken, so the bytes are read after the
    // writer is done.
    ar::BinaryOutputArchive archive(stream);
    store.save(archive);
  }
  return stream.str();
}

BalancingSamples fromBinary(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  return BalancingSamples::load(archive);
}

// A document with no drawn row has no entry, so the size of the map is the number of distinct
// documents in the draw.
std::map<uint32_t, size_t> rowsPerDocument(const data::ColumnMap& columns) {
  std::map<uint32_t, size_t> counts;
  for (uint32_t doc_id : testing::valuesOf<uint32_t>(columns, kDocIds)) {
    counts[doc_id]++;
  }
  return counts;
}

// The stored rows as an ordered map, since the store's own order is a hash
// container's.
std::map<uint32_t, std::vector<Sample>> contents(const BalancingSamples& store) {
  return {store.samples().begin(), store.samples().end()};
}

TEST(BalancingSamples, DrawsSpreadRowsOverTheDocuments) {
  auto store = makeStore(10, 5);
  for (uint32_t doc_id : {1, 2, 3}) {
    // Document 1 gets first tokens 10 to 12, document 2 gets 20 to 22 and document 3 gets 30 to
    // 32, so a token divided by 10 gives back its document.
    for (uint32_t k = 0; k < 3; k++) {
      store.addSample(doc_id, sampleNumbered(10 * doc_id + k));
    }
  }
  // Seven rows over three documents are two full rounds, six rows, and one row more, so the counts
  // must be 2, 2 and 3 in some order.
  auto seven = store.balancingSamples(7);
  EXPECT_EQ(seven.numRows(), 7U);
  auto counts = rowsPerDocument(seven);
  ASSERT_EQ(counts.size(), 3U);
  size_t with_three = 0;
  for (const auto& [doc_id, count] : counts) {
    EXPECT_TRUE(count == 2 || count == 3) << doc_id;
    with_three += count == 3 ? 1 : 0;
  }
  EXPECT_EQ(with_three, 1U);

  // Each drawn row is a stored row of its own document.
  auto indices = testing::arrayRows<uint32_t>(seven, kIndices);
  auto labels = testing::arrayRows<uint32_t>(seven, kLabels);
  auto doc_ids = testing::valuesOf<uint32_t>(seven, kDocIds);
  for (size_t row = 0; row < doc_ids.size(); row++) {
    EXPECT_EQ(indices[row][0] / 10, doc_ids[row]);
    // The label is the first token modulo 50, so a label joined to another row's tokens would show
    // up here.
    EXPECT_EQ(labels[row], std::vector<uint32_t>{indices[row][0] % 50});
  }

  // With fewer rows than documents, no document may appear twice. The choice is random, so the
  // draw is repeated to make a chance pass unlikely.
  for (int draw = 0; draw < 20; draw++) {
    auto two = rowsPerDocument(store.balancingSamples(2));
    EXPECT_EQ(two.size(), 2U);
  }
}

// A stored row of 100000 tokens is 1.2 MB, so that 2^12 drawn copies are
// more than a gigabyte holds: both stores refuse the draw before copying.
TEST(BalancingSamples, DrawsOfLongRowsPastMemoryAreRefused) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  std::vector<uint32_t> tokens(100000);
  for (uint32_t k = 0; k < tokens.size(); k++) {
    tokens[k] = k;
  }
  const std::vector<float> values(tokens.size(), 1.0F);
  // The tokens go far past the store's dimension of 100, yet adding them is accepted. The refusal
  // expected below is about the number of samples, so that check must come before the columns are
  // built and their dimensions checked.
  auto store = makeStore(10, 2);
  store.addSample(1, {tokens, values, {3}});
  RLHFSampler older(10, 2);
  older.addSample(1, VornVector::makeSparseVector(tokens, values),
                  VornVector::makeSparseVector({3}, {1.0F}));
  const std::string refusal = "Invalid parameter: n_balancing_samples asks for ";
  EXPECT_TRUE(testing::refusedWithinMemory(
      size_t{1} << 30, [&] { store.balancingSamples(1 << 12); }, refusal));
  EXPECT_TRUE(testing::refusedWithinMemory(
      size_t{1} << 30, [&] { older.balancingSamples(1 << 12); }, refusal));
}

TEST(BalancingSamples, NothingToDrawAndNothingStored) {
  auto store = makeStore(10, 5);
  testing::expectError<std::runtime_error>(
      [&] { store.balancingSamples(1); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
  // Asking for zero rows succeeds even on an empty store and gives a map without columns, while
  // asking for one row raises.
  EXPECT_TRUE(store.balancingSamples(0).columns().empty());

  // Unlike a draw of zero rows, the full listing of an empty store still has its four columns,
  // each with no rows.
  auto all = store.allBalancingSamples();
  EXPECT_EQ(all.numRows(), 0U);
  auto names = all.columns();
  EXPECT_EQ((std::set<std::string>{kIndices, kValues, kLabels, kDocIds}),
            std::set<std::string>(names.begin(), names.end()));

  store.addSample(4, sampleNumbered(1));
  EXPECT_TRUE(store.balancingSamples(0).columns().empty());
  // One stored row serves a draw of three, so rows are repeated when a document has too few.
  EXPECT_EQ(store.balancingSamples(3).numRows(), 3U);
}

TEST(BalancingSamples, FullStoreStillTakesRowsOfItsDocuments) {
  auto store = makeStore(2, 10);
  store.addSample(5, sampleNumbered(1));
  store.addSample(6, sampleNumbered(2));
  // Documents 5 and 6 already fill the limit of two, so the row for document 7 is dropped and its
  // id is not recorded. The next row, for the known document 5, is still taken.
  store.addSample(7, sampleNumbered(3));
  store.addSample(5, sampleNumbered(4));
  EXPECT_FALSE(store.samples().contains(7));
  EXPECT_EQ(store.samples().at(5), (std::vector<Sample>{sampleNumbered(1), sampleNumbered(4)}));
  EXPECT_EQ(store.docIds(), (std::unordered_set<uint32_t>{5, 6}));
}

TEST(BalancingSamples, AFullListReplacesARowWithEachNewOne) {
  auto store = makeStore(10, 3);
  // Rows 0 to 2 fill the list, then rows 3 and 4 each replace one. Row 4 may have replaced row 3,
  // so the newest row is the one that is certain to be there.
  for (uint32_t k = 0; k < 5; k++) {
    store.addSample(1, sampleNumbered(k));
  }
  const auto& kept = store.samples().at(1);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_NE(std::find(kept.begin(), kept.end(), sampleNumbered(4)), kept.end());
}

TEST(BalancingSamples, AddsTheRowsOfAFeaturizedColumnMap) {
  auto store = makeStore(10, 5);
  // Both rows belong to document 4 and must be joined across the four columns by position, then
  // kept in the order they came.
  data::ColumnMap rows({
      {kIndices, data::ArrayColumn<uint32_t>::make({{1, 2}, {3}}, 100)},
      {kValues, data::ArrayColumn<float>::make({{1.0F, 2.0F}, {3.0F}})},
      {kLabels, data::ArrayColumn<uint32_t>::make({{7}, {8, 9}}, 50)},
      {kDocIds, data::ValueColumn<uint32_t>::make({4, 4}, 4294967295U)},
  });
  store.addSamples(rows);
  EXPECT_EQ(store.samples().at(4),
            (std::vector<Sample>{{{1, 2}, {1.0F, 2.0F}, {7}}, {{3}, {3.0F}, {8, 9}}}));

  auto all = store.allBalancingSamples();
  EXPECT_EQ(testing::arrayRows<uint32_t>(all, kLabels),
            (std::vector<std::vector<uint32_t>>{{7}, {8, 9}}));
  // The dimensions come from the store's construction, so they are the same whichever rows it
  // holds.
  EXPECT_EQ(all.getArrayColumn<uint32_t>(kIndices)->dim(), 100U);
  EXPECT_EQ(all.getArrayColumn<uint32_t>(kLabels)->dim(), 50U);

  // A missing column is refused before any row is added; an empty id row
  // after the rows before it.
  auto other = makeStore(10, 5);
  EXPECT_ANY_THROW(other.addSamples(
      data::ColumnMap({{kIndices, data::ArrayColumn<uint32_t>::make({{1}}, 100)},
                       {kDocIds, data::ValueColumn<uint32_t>::make({4}, 4294967295U)}})));
  EXPECT_TRUE(other.samples().empty());
  // The ids come as an array column whose second row is empty. The first row, for document 3, is
  // stored before the second one raises, so a failed call can leave part of its rows behind.
  EXPECT_THROW(other.addSamples(data::ColumnMap({
                   {kIndices, data::ArrayColumn<uint32_t>::make({{1}, {2}}, 100)},
                   {kValues, data::ArrayColumn<float>::make({{1.0F}, {2.0F}})},
                   {kLabels, data::ArrayColumn<uint32_t>::make({{1}, {2}}, 50)},
                   {kDocIds, data::ArrayColumn<uint32_t>::make({{3}, {}})},
               })),
               std::out_of_range);
  EXPECT_EQ(other.samples().size(), 1U);
}

TEST(BalancingSamples, DrawnColumnsCheckTheirDimensions) {
  struct Case {
    uint32_t doc_id;
    Sample sample;
    bool valid;
  };
  // Ids are drawn into a column of dimension 4294967295, so 4294967294 is the largest id that
  // works. The other two cases put token 100 in a dimension of 100, then label 50 in a dimension
  // of 50 beside the valid token 99.
  std::vector<Case> cases = {
      {4294967294U, sampleNumbered(1), true},
      {4294967295U, sampleNumbered(1), false},
      {1, {{100}, {1.0F}, {1}}, false},
      {1, {{99}, {1.0F}, {50}}, false},
  };
  for (const auto& c : cases) {
    auto store = makeStore(10, 5);
    // Adding does not check the ranges; a bad row is accepted here and raises once it is drawn.
    store.addSample(c.doc_id, c.sample);
    if (c.valid) {
      EXPECT_EQ(testing::valuesOf<uint32_t>(store.balancingSamples(1), kDocIds),
                std::vector<uint32_t>{c.doc_id});
    } else {
      EXPECT_THROW(store.balancingSamples(1), std::invalid_argument) << c.doc_id;
    }
  }
}

TEST(BalancingSamples, RefusesAListWithoutRoom) {
  testing::expectError<std::invalid_argument>(
      [] { makeStore(10, 0); }, "Invalid parameter: max_samples_per_doc must be greater than 0.");
  // A limit of zero must be refused on each way in: the constructor, the archive tree and the
  // binary form. The loaders would otherwise bring in a store whose lists can hold no row.
  auto tree = testing::withEntry(makeStore(10, 1).toArchive(), "max_samples_per_doc", ar::u64(0));
  EXPECT_THROW(BalancingSamples{*tree}, std::invalid_argument);
  // An empty store ends in three 8-byte numbers: the limit, the document count and the id count.
  // The limit therefore starts 24 bytes before the end.
  auto bytes = binaryOf(makeStore(10, 1));
  // The limit is the last number before the (empty) documents.
  bytes.replace(bytes.size() - 24, 8, testing::littleEndianBytes<uint64_t>(0));
  EXPECT_THROW(fromBinary(bytes), std::invalid_argument);
}

TEST(BalancingSamples, SavedFormsKeepRowsAndRestartTheGenerator) {
  auto store = makeStore(10, 4);
  // Document 1 is given six rows but keeps four, and documents 2 to 7 get one each, so the store
  // ends with 4 + 6 = 10 rows, the count checked in each copy.
  for (uint32_t k = 0; k < 6; k++) {
    store.addSample(1, sampleNumbered(k));
    store.addSample(2 + k, sampleNumbered(20 + k));
  }
  // Moves the store's generator on before saving, so the copies are made from a store that has
  // already drawn.
  store.balancingSamples(5);

  for (const auto& copy : {BalancingSamples(*store.toArchive()), fromBinary(binaryOf(store))}) {
    EXPECT_EQ(contents(copy), contents(store));
    EXPECT_EQ(copy.docIds(), store.docIds());
    EXPECT_EQ(copy.maxDocs(), 10U);
    EXPECT_EQ(copy.maxSamplesPerDoc(), 4U);
    EXPECT_EQ(copy.indicesDim(), 100U);
    EXPECT_EQ(copy.labelDim(), 50U);
    EXPECT_EQ(copy.allBalancingSamples().numRows(), 10U);
  }
  // Two loads of the same store must draw the same rows, since each starts with a fresh generator
  // and the same contents.
  auto a = fromBinary(binaryOf(store));
  auto b = fromBinary(binaryOf(store));
  EXPECT_EQ(testing::arrayRows<uint32_t>(a.balancingSamples(9), kIndices),
            testing::arrayRows<uint32_t>(b.balancingSamples(9), kIndices));
}

TEST(BalancingSamples, OneDocumentDrawsTheSameSequenceAfterALoad) {
  // With a single document the hash container's order cannot affect the draw, so the original and
  // its copies can be compared row for row. Five rows just fill the limit of 5; a sixth would have
  // replaced a row at random.
  auto store = makeStore(10, 5);
  for (uint32_t k = 0; k < 5; k++) {
    store.addSample(3, sampleNumbered(k));
  }
  // No add has drawn yet, so the store's generator is where a fresh one is;
  // the draw then advances it, which the saved forms do not keep.
  auto fresh = testing::arrayRows<uint32_t>(store.balancingSamples(12), kIndices);
  for (const auto& loaded : {BalancingSamples(*store.toArchive()), fromBinary(binaryOf(store))}) {
    // Elements of the braced list are const, and drawing advances the generator, so each draw
    // needs a copy that can change.
    auto copy = loaded;
    EXPECT_EQ(testing::arrayRows<uint32_t>(copy.balancingSamples(12), kIndices), fresh);
  }
}

TEST(BalancingSamples, ALoadDropsDocumentsWithoutRowsAndKeepsTheStoredIds) {
  auto documents = ar::List::make();
  // Builds one document entry of the tree form. Each row must have a single token, as it is paired
  // with the single value 1.0 and the label 2.
  auto document = [](uint64_t doc_id, std::vector<std::vector<uint32_t>> indices) {
    auto map = ar::Map::make();
    // The row count is read here and on the next line before indices is moved into the map.
    std::vector<std::vector<float>> values(indices.size(), {1.0F});
    std::vector<std::vector<uint32_t>> labels(indices.size(), {2});
    map->set("doc_id", ar::u64(doc_id));
    map->set("indices", ar::vecVecU32(std::move(indices)));
    map->set("values", ar::vecVecF32(std::move(values)));
    map->set("labels", ar::vecVecU32(std::move(labels)));
    return map;
  };
  documents->append(document(1, {}));
  documents->append(document(2, {{5}}));
  documents->append(document(3, {{6}}));
  // Document 3 is listed again without rows. In the tree form the later entry wins, so its row
  // with token 6 is lost and the document is dropped like document 1.
  documents->append(document(3, {}));
  BalancingSamples from_tree(
      *testing::withEntry(makeStore(10, 5).toArchive(), "balancing_samples", documents));
  EXPECT_EQ(contents(from_tree),
            (std::map<uint32_t, std::vector<Sample>>{{2, {{{5}, {1.0F}, {2}}}}}));
  EXPECT_EQ(from_tree.docIds(), std::unordered_set<uint32_t>{2});
  EXPECT_EQ(rowsPerDocument(from_tree.balancingSamples(4)), (std::map<uint32_t, size_t>{{2, 4}}));

  // The binary form: an empty document 8, document 9 twice (the first list
  // kept), document 10, and the id set {8, 40}, read as stored: 8 leaves
  // with its empty document, no id is added for 9 or 10, and 40 stays
  // without rows.
  std::string bytes = binaryOf(makeStore(10, 5));
  // Cuts off the two 8-byte zeros that end an empty store, the document count and the id count, so
  // that new documents and ids can be written in their place.
  bytes.resize(bytes.size() - 16);
  bytes += testing::littleEndianBytes<uint64_t>(4);
  // A document is a 4-byte id and an 8-byte row count, followed by its rows; document 8 has none.
  bytes += testing::littleEndianBytes<uint32_t>(8) + testing::littleEndianBytes<uint64_t>(0);
  for (auto [doc_id, token] : {std::pair{9U, 11U}, {9U, 12U}, {10U, 13U}}) {
    bytes += testing::littleEndianBytes<uint32_t>(doc_id) + testing::littleEndianBytes<uint64_t>(1);
    // A row is three arrays, tokens, values and labels, each an 8-byte length followed by 4-byte
    // elements. The order has to match what the loader reads.
    bytes += testing::littleEndianBytes<uint64_t>(1) + testing::littleEndianBytes<uint32_t>(token);
    bytes += testing::littleEndianBytes<uint64_t>(1) + testing::littleEndianBytes<float>(1.0F);
    bytes += testing::littleEndianBytes<uint64_t>(1) + testing::littleEndianBytes<uint32_t>(3);
  }
  bytes += testing::littleEndianBytes<uint64_t>(2) + testing::littleEndianBytes<uint32_t>(8) +
           testing::littleEndianBytes<uint32_t>(40);
  auto from_bytes = fromBinary(bytes);
  // Here the first list for document 9 is kept, token 11 and not 12, the reverse of what the tree
  // form does with a repeated document.
  EXPECT_EQ(contents(from_bytes), (std::map<uint32_t, std::vector<Sample>>{
                                      {9, {{{11}, {1.0F}, {3}}}}, {10, {{{13}, {1.0F}, {3}}}}}));
  EXPECT_EQ(from_bytes.docIds(), std::unordered_set<uint32_t>{40});
  // Two rows are one round over the documents; a third is drawn from the id
  // set, whose id has no rows.
  EXPECT_EQ(rowsPerDocument(from_bytes.balancingSamples(2)),
            (std::map<uint32_t, size_t>{{9, 1}, {10, 1}}));
  EXPECT_THROW(from_bytes.balancingSamples(3), std::out_of_range);
}

TEST(BalancingSamples, DamagedTreesRaise) {
  auto store = makeStore(10, 5);
  store.addSample(1, sampleNumbered(1));
  // Takes a valid saved tree and replaces one entry of its sole document, so that each case below
  // differs from a loadable tree in one place.
  auto with_document_entry = [&](const std::string& key, ar::ArchivePtr value) {
    auto tree = store.toArchive();
    auto documents = ar::List::make();
    documents->append(testing::withEntry(tree->get("balancing_samples")->list().at(0), key, value));
    return testing::withEntry(tree, "balancing_samples", documents);
  };
  // The document has one row of tokens but no row of labels; the lists must be equally long, as a
  // row is put together by position.
  EXPECT_THROW(BalancingSamples{*with_document_entry("labels", ar::vecVecU32({}))},
               std::out_of_range);
  EXPECT_THROW(BalancingSamples{*with_document_entry("values", ar::vecVecF32({}))},
               std::out_of_range);
  // The number of rows is right but the elements are integers where floats belong, so the type
  // alone must cause the error.
  EXPECT_ANY_THROW(BalancingSamples{*with_document_entry("values", ar::vecVecU32({{1}}))});
  auto missing = testing::withEntry(store.toArchive(), "balancing_samples", ar::u64(1));
  EXPECT_ANY_THROW(BalancingSamples{*missing});
}

TEST(BalancingSamples, ConvertsTheOlderStore) {
  RLHFSampler older(7, 3);
  // The label weights are not carried over: a stored sample has label ids alone, so a weight of
  // 0.25 and one of 1.0 convert alike.
  older.addSample(4, VornVector::makeSparseVector({1, 9}, {0.5F, 2.0F}),
                  VornVector::makeSparseVector({3, 5}, {1.0F, 1.0F}));
  older.addSample(6, VornVector::makeSparseVector({2}, {1.0F}),
                  VornVector::makeSparseVector({8}, {0.25F}));
  // The older store supplies the rows and both limits, 7 and 3. The column names and dimensions
  // are passed in here.
  BalancingSamples converted(kIndices, kValues, kLabels, kDocIds, 100, 50, older);
  EXPECT_EQ(contents(converted),
            (std::map<uint32_t, std::vector<Sample>>{{4, {{{1, 9}, {0.5F, 2.0F}, {3, 5}}}},
                                                     {6, {{{2}, {1.0F}, {8}}}}}));
  EXPECT_EQ(converted.docIds(), (std::unordered_set<uint32_t>{4, 6}));
  EXPECT_EQ(converted.maxDocs(), 7U);
  EXPECT_EQ(converted.maxSamplesPerDoc(), 3U);

  // Puts a dense vector first in the input, then in the label. Document 1 is sparse and could be
  // converted, but one dense vector is enough to refuse the whole store.
  for (bool dense_input : {true, false}) {
    RLHFSampler with_dense(7, 3);
    with_dense.addSample(1, VornVector::makeSparseVector({1}, {1.0F}),
                         VornVector::makeSparseVector({1}, {1.0F}));
    auto dense = VornVector::makeDenseVector({1.0F, 2.0F});
    auto sparse = VornVector::makeSparseVector({2}, {1.0F});
    with_dense.addSample(2, dense_input ? dense : sparse, dense_input ? sparse : dense);
    testing::expectError<std::invalid_argument>(
        [&] { BalancingSamples(kIndices, kValues, kLabels, kDocIds, 100, 50, with_dense); },
        "Cannot convert balancing samples.");
  }
}

// Truncations and damaged bytes of a saved store, and of the older store,
// raise errors; none may crash or allocate for a count the bytes cannot hold.
TEST(BalancingSamples, DamagedBytesRaiseWithoutHugeAllocations) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto store = makeStore(10, 5);
  store.addSample(1, sampleNumbered(1));
  store.addSample(2, sampleNumbered(2));
  RLHFSampler older(10, 5);
  // A sparse input with a dense label puts both vector kinds into the saved bytes, so the damage
  // below reaches both encodings.
  older.addSample(1, VornVector::makeSparseVector({1, 9}, {0.5F, 2.0F}),
                  VornVector::makeDenseVector({1.0F}));
  std::ostringstream older_stream;
  {
    ar::BinaryOutputArchive archive(older_stream);
    older.serialize(archive);
  }
  // Each form pairs valid bytes with a function that loads them and then draws three rows. Drawing
  // also puts to use any damaged content that the load itself accepted.
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> forms = {
      {binaryOf(store), [](const std::string& bytes) { fromBinary(bytes).balancingSamples(3); }},
      {older_stream.str(), [](const std::string& bytes) {
         std::istringstream stream(bytes);
         ar::BinaryInputArchive archive(stream);
         RLHFSampler::load(archive).balancingSamples(3);
       }}};
  for (const auto& [bytes, load] : forms) {
    // The limit is 64 MiB, so a damaged count that led to a huge allocation would fail here
    // instead of passing unnoticed.
    EXPECT_TRUE(testing::runsWithinMemory(64 << 20, [&] {
      // The loop stops before the full length, so each input is a true prefix and has to raise.
      for (size_t length = 0; length < bytes.size(); length++) {
        EXPECT_ANY_THROW(load(bytes.substr(0, length))) << length;
      }
      for (size_t position = 0; position < bytes.size(); position++) {
        // In the highest byte of an 8-byte count, 0xff and 0x7f give enormous numbers, while 0x00
        // can turn a small count into zero when it lands in the lowest byte.
        for (char damage : {'\xff', '\x7f', '\x00'}) {
          std::string damaged = bytes;
          damaged[position] = damage;
          // No error is required here, because a changed byte may still form a valid store, for
          // example with a different token. An exception not derived from std::exception would
          // escape the handler.
          try {
            load(damaged);
          } catch (const std::exception&) {
          }
        }
      }
    }));
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
