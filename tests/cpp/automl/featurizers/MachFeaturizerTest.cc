/*
 * Checks a featurizer that turns rows of text and document ids into inputs, bucket labels and
 * document id labels, using an index that maps ids to buckets. A Fixture makes a small index and
 * hands that same index to the featurizer, so a test can fill it from outside or read what the
 * featurizer added. Rows come from in-memory sources, and results are read back from columns,
 * tensors or the index. Labels are looked up in the index, so tests that expect given buckets
 * insert them before featurizing. The archive tests compare a loaded copy with its source.
 */
#include "automl/featurizers/MachFeaturizer.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"
#include "data/columns/ArrayColumn.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::automl {
namespace {

using testing::expectError;
using testing::tensorIds;
using testing::tensorValues;
using testing::VectorDataSource;

// Bucket labels must lie in 0 to 9. The tests use 10 itself as the first invalid value, and the
// expected messages spell out "index 10" and "dimension 10", so they have to change together with
// this constant.
constexpr uint32_t kBuckets = 10;

// Holds the index next to the featurizer built on it. Both point to the same object: ids inserted
// through the featurizer show up in index, and buckets inserted into index show up in the labels.
struct Fixture {
  dataset::mach::MachIndexPtr index = dataset::mach::MachIndex::make(kBuckets, 2, 0);
  MachFeaturizerPtr featurizer;

  // Without a label delimiter the id cell is read as a single id; with one, a cell such as "3;8"
  // gives two. The fill decides the value stored with the label buckets.
  explicit Fixture(std::optional<char> label_delimiter = std::nullopt,
                   data::ValueFillType fill = data::ValueFillType::Ones) {
    featurizer = std::make_shared<MachFeaturizer>(
        ColumnDataTypes{{"text", testing::textType()},
                        {"id", testing::categoricalType(label_delimiter)}},
        TemporalRelationships{}, "id", index, TabularOptions{}, fill);
  }
};

std::shared_ptr<VectorDataSource> source(std::vector<std::string> lines) {
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// Copies one row out of the column's view into a vector, so that it can be compared with a literal
// list.
std::vector<uint32_t> rowIds(const data::ColumnMap& columns, const std::string& name, size_t row) {
  auto view = columns.getArrayColumn<uint32_t>(name)->row(row);
  return {view.begin(), view.end()};
}

// Parses the same kind of cell with and without a delimiter, then checks that introducing
// documents demands exactly one id per row, whatever the delimiter allows.
TEST(MachFeaturizerTest, DocumentIdsFollowTheLabelDelimiter) {
  struct Case {
    std::optional<char> delimiter;
    std::string cell;
    std::vector<uint32_t> ids;
  };
  // The id 12 is above the bucket count of 10 and still valid, because document ids are not bucket
  // ids. An empty cell under a delimiter gives an empty row and not an error.
  for (const auto& c :
       std::vector<Case>{{std::nullopt, "12", {12}}, {';', "3;8", {3, 8}}, {';', "", {}}}) {
    Fixture fixture(c.delimiter);
    auto columns = fixture.featurizer->docIdTransform()->applyStateless(
        data::ColumnMap::fromMapInputBatch({{{"id", c.cell}}}));
    EXPECT_EQ(rowIds(columns, kMachDocIdsColumn, 0), c.ids) << c.cell;
    // Both "3;8" with two ids and the empty cell with none must be refused with the same message.
    // The single id 12 is left out, since it meets the rule.
    if (c.ids.size() != 1) {
      expectError<std::invalid_argument>(
          [&] {
            fixture.featurizer->introduceDocuments(source({"text,id", "hello world," + c.cell}), {},
                                                   {"text"}, true, 2048);
          },
          "Expected only 1 document ID per row in introduceDocuments.");
    }
  }
}

TEST(MachFeaturizerTest, RefusesATargetThatIsNotCategorical) {
  expectError<std::invalid_argument>(
      [] {
        // The text column is valid here, so the type of "id" is the one thing the constructor can
        // object to.
        MachFeaturizer(ColumnDataTypes{{"text", testing::textType()}, {"id", testing::textType()}},
                       {}, "id", dataset::mach::MachIndex::make(kBuckets, 2, 0), TabularOptions{},
                       data::ValueFillType::Ones);
      },
      "The target column of a MACH featurizer must be categorical.");
}

// Document ids must come back in the order of the rows, also across the borders between batches.
TEST(MachFeaturizerTest, IntroducesDocumentsBatchByBatchInRowOrder) {
  Fixture fixture;
  std::vector<std::string> lines = {"text,id"};
  for (uint32_t id = 0; id < 5000; id++) {
    // Ids are three times the row number, so a result that returned row numbers in place of ids
    // would not pass.
    lines.push_back("doc " + std::to_string(id) + "," + std::to_string(id * 3));
  }
  auto documents = fixture.featurizer->introduceDocuments(source(lines), {}, {"text"}, true, 2048);
  ASSERT_EQ(documents.size(), 3);
  // Runs on through all batches and is not reset for each one: the second batch has to start at
  // row 2048, which is id 6144.
  uint32_t expected = 0;
  for (size_t batch = 0; batch < 3; batch++) {
    const auto& [inputs, ids] = documents[batch];
    // 5000 rows in batches of 2048 give two full batches and a rest of 5000 - 4096 = 904.
    EXPECT_EQ(ids.size(), batch < 2 ? 2048 : 904);
    EXPECT_EQ(inputs.front()->batchSize(), ids.size());
    for (uint32_t id : ids) {
      EXPECT_EQ(id, expected * 3);
      expected++;
    }
  }
}

// Feeds one source to two featurizers with separate indexes, once to the first and twice to the
// second. The repeated use works because an insert does not depend on where the previous one left
// the source.
TEST(MachFeaturizerTest, InsertingIdsIsIdempotentAndRestartsTheSource) {
  Fixture once;
  Fixture twice;
  // Rows a and c share id 4, so three rows make two entities.
  auto data = source({"text,id", "a,4", "b,9", "c,4"});
  once.featurizer->insertNewDocIds(data);
  twice.featurizer->insertNewDocIds(data);
  twice.featurizer->insertNewDocIds(data);
  EXPECT_EQ(once.index->numEntities(), 2);
  for (uint32_t id : {4, 9}) {
    // The indexes are independent, so equal buckets show that the choice for an id is reproducible
    // and that the second insert did not move it.
    EXPECT_EQ(once.index->getHashes(id), twice.index->getHashes(id));
  }
  // Getting the header here means that the insert left the source at its first line, ready for the
  // next reader.
  EXPECT_EQ(data->nextLine(), "text,id");

  // Known ids keep their buckets.
  const auto buckets = once.index->getHashes(4);
  once.featurizer->insertNewDocIds(source({"text,id", "z,4"}));
  EXPECT_EQ(once.index->numEntities(), 2);
  EXPECT_EQ(once.index->getHashes(4), buckets);
}

// Serves "text,id" and then rows whose id changes every 1000 rows, noting
// the index's size whenever it changed since the previous line: the index
// grows once per chunk.
class CountingSource final : public dataset::DataSource {
 public:
  // Keeps a reference to the index and does not own it, so the index has to outlive the source.
  CountingSource(size_t rows, const dataset::mach::MachIndex& index) : _rows(rows), _index(index) {}

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  std::optional<std::string> nextLine() final {
    // The check runs before a line is served, so growth caused by one chunk is noted when the
    // first line after it is read.
    if (_index.numEntities() != _seen) {
      _seen = _index.numEntities();
      _sizes.push_back(_seen);
    }
    // Position 0 is the header and the rows take positions 1 to _rows, which is why the end is
    // reached only above _rows.
    if (_position > _rows) {
      return std::nullopt;
    }
    const size_t row = _position++;
    // Rows 1 to 1000 get id 0 and row 1001 gets (1001 - 1) / 1000 = 1. Subtracting the header
    // keeps the groups at exactly 1000 rows.
    return row == 0 ? "text,id" : "t," + std::to_string((row - 1) / 1000);
  }

  std::string resourceName() final { return "counting"; }
  // Rewinds the position but keeps the recorded sizes, so the record survives a restart by the
  // reader.
  void restart() final { _position = 0; }

  const std::vector<size_t>& sizes() const { return _sizes; }

 private:
  size_t _rows;
  const dataset::mach::MachIndex& _index;
  size_t _position = 0;
  // Starting at zero matches an empty index, so nothing is noted until the first ids are in.
  size_t _seen = 0;
  std::vector<size_t> _sizes;
};

TEST(MachFeaturizerTest, InsertsIdsInChunksOfAMillionRows) {
  Fixture fixture;
  auto counting = std::make_shared<CountingSource>(2500000, *fixture.index);
  fixture.featurizer->insertNewDocIds(counting);
  // Sizes are noted only while a line is read, so one more read makes sure that the growth from
  // the last chunk is recorded.
  counting->nextLine();
  // 1000 ids per million rows.
  EXPECT_EQ(counting->sizes(), (std::vector<size_t>{1000, 2000, 2500}));
}

// Here the id cell holds buckets separated by spaces, which become the labels directly, without a
// lookup in the index.
TEST(MachFeaturizerTest, PrehashedLabelsAreBucketIds) {
  Fixture fixture;
  auto [inputs, labels] = fixture.featurizer->featurizeHashesTrainingBatch(
      {{{"text", "a b"}, {"id", "0 5"}}, {{"text", "c"}, {"id", "7"}}});
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(tensorIds(*labels[0]), (std::vector<std::vector<uint32_t>>{{0, 5}, {7}}));
  // These rows name no document, so the second label tensor holds a 0 for each row to keep its
  // shape.
  EXPECT_EQ(tensorIds(*labels[1]), (std::vector<std::vector<uint32_t>>{{0}, {0}}));
  expectError<std::invalid_argument>(
      [&] {
        fixture.featurizer->featurizeHashesTrainingBatch({{{"text", "a"}, {"id", "10"}}});
      },
      "Invalid index 10 for TokenArrayColumn with dimension 10.");
}

// An RLHF sample pairs a text with the buckets to use as its label. An empty bucket list is
// accepted and gives an empty label row, while the document id column is still filled with 0.
TEST(MachFeaturizerTest, RlhfSamplesBecomeLabelRows) {
  Fixture fixture;
  auto columns = fixture.featurizer->featurizeRlhfSamples({{"first", {1, 2}}, {"second", {}}});
  EXPECT_EQ(rowIds(columns, kMachLabelsColumn, 0), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(rowIds(columns, kMachLabelsColumn, 1).empty());
  EXPECT_EQ(rowIds(columns, kMachDocIdsColumn, 1), (std::vector<uint32_t>{0}));
  expectError<std::invalid_argument>(
      [&] {
        fixture.featurizer->featurizeRlhfSamples({{"x", {kBuckets}}});
      },
      "Invalid index 10 for TokenArrayColumn with dimension 10.");

  // Two categorical inputs and no text column make this a tabular dataset, for which RLHF samples
  // have to be refused.
  auto tabular = std::make_shared<MachFeaturizer>(
      ColumnDataTypes{{"a", testing::categoricalType()},
                      {"b", testing::categoricalType()},
                      {"id", testing::categoricalType()}},
      TemporalRelationships{}, "id", fixture.index, TabularOptions{}, data::ValueFillType::Ones);
  expectError<std::invalid_argument>(
      [&] {
        tabular->featurizeRlhfSamples({{"x", {1}}});
      },
      "RLHF is only supported for text datasets.");
}

TEST(MachFeaturizerTest, RlhfNeedsAMachIndex) {
  Fixture fixture;
  // Swaps the saved state for an empty one. Loading still succeeds, and the lack of an index is
  // reported only when a method needs it.
  auto tree =
      testing::withEntry(fixture.featurizer->toArchive(), "state", data::State().toArchive());
  auto without_index = MachFeaturizer::fromArchive(*tree);
  expectError<std::invalid_argument>(
      [&] {
        without_index->featurizeRlhfSamples({{"x", {1}}});
      },
      "Transformation state does not contain MachIndex.");
}

TEST(MachFeaturizerTest, LabelFillAndJoinedResults) {
  // Both labels used below have two buckets, so SumToOne gives 1 / 2 = 0.5 for each bucket and
  // Ones gives 1.
  for (auto [fill, value] : {std::pair{data::ValueFillType::SumToOne, 0.5F},
                             std::pair{data::ValueFillType::Ones, 1.0F}}) {
    Fixture fixture(std::nullopt, fill);
    // Fixed buckets make the expected labels known. They must be in place before the rows with id
    // 7 are featurized.
    fixture.index->insert(7, {2, 6});
    auto data = fixture.featurizer->featurizeDataSource(source({"text,id", "hello,7"}), {}, {},
                                                        std::nullopt);
    auto rlhf = fixture.featurizer->featurizeRlhfSamples({{"upvote", {1, 3}}});
    auto balancing = fixture.featurizer->getBalancingSamples(source({"text,id", "hi,7"}), {}, {},
                                                             100000, std::nullopt);
    // Joining requires that the three results have matching columns, which is why RLHF samples
    // carry a document id as well.
    auto joined = data.concat(rlhf).concat(balancing);
    // Three joined rows in batches of 2 give one batch of two rows and one of a single row. Labels
    // are indexed by batch first, then by kind: 0 for buckets, 1 for document ids.
    auto [inputs, labels] = fixture.featurizer->featurizeDataset(joined, 2);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(tensorIds(*labels[0][0]), (std::vector<std::vector<uint32_t>>{{2, 6}, {1, 3}}));
    EXPECT_EQ(tensorValues(*labels[0][0]),
              (std::vector<std::vector<float>>{{value, value}, {value, value}}));
    EXPECT_EQ(tensorIds(*labels[0][1]), (std::vector<std::vector<uint32_t>>{{7}, {0}}));
    // The balancing sample was joined last, so it stands alone in the second batch and keeps its
    // real id 7, unlike the RLHF row with its 0.
    EXPECT_EQ(tensorIds(*labels[1][1]), (std::vector<std::vector<uint32_t>>{{7}}));
  }
}

TEST(MachFeaturizerTest, BalancingSamplesAreShuffledAndCapped) {
  Fixture fixture;
  std::vector<std::string> lines = {"text,id"};
  for (uint32_t id = 0; id < 40; id++) {
    // Gives each id two neighbouring buckets, wrapping at the end: id 9 gets 9 and 0.
    fixture.index->insert(id, {id % kBuckets, (id + 1) % kBuckets});
    lines.push_back("word" + std::to_string(id) + " other words here," + std::to_string(id));
  }
  auto all = fixture.featurizer->getBalancingSamples(source(lines), {}, {}, 100000, std::nullopt);
  ASSERT_EQ(all.numRows(), 40);
  std::vector<uint32_t> order;
  for (size_t row = 0; row < 40; row++) {
    order.push_back(rowIds(all, kMachDocIdsColumn, row).at(0));
  }
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // The rows were written in ascending id order, so an unshuffled result would equal the sorted
  // one. The loop below then checks that no id was lost or doubled.
  EXPECT_NE(order, sorted);
  for (uint32_t id = 0; id < 40; id++) {
    EXPECT_EQ(sorted[id], id);
  }

  // The augmentation makes several samples per row; only max_samples stay.
  auto capped =
      fixture.featurizer->getBalancingSamples(source(lines), {}, {"text"}, 30, std::nullopt);
  EXPECT_EQ(capped.numRows(), 30);

  expectError<std::invalid_argument>(
      [&] {
        // A source with just a header has no rows to sample from, which is an error and not an
        // empty result.
        fixture.featurizer->getBalancingSamples(source({"text,id"}), {}, {}, 10, std::nullopt);
      },
      "No data found for training.");
}

// Taking balancing samples must leave the users' temporal history as it was, or later predictions
// would depend on rows that were merely sampled.
TEST(MachFeaturizerTest, BalancingSamplesGoThroughTheChainThatRecordsNoHistory) {
  ColumnDataTypes data_types = testing::trackingTable();
  data_types["id"] = testing::categoricalType();
  auto index = dataset::mach::MachIndex::make(kBuckets, 2, 0);
  index->insert(5, {1, 4});
  MachFeaturizer featurizer(data_types, {{"user", {TemporalConfig::categorical("item", 3)}}}, "id",
                            index, TabularOptions{}, data::ValueFillType::Ones);
  const MapInput query = {{"user", "u1"}, {"item", "c"}, {"amount", "1"}, {"date", "2020-01-03"}};
  // The baseline is compared with a second run of the same query, so featurizing an input must
  // itself leave the history alone.
  const auto before = tensorIds(*featurizer.featurizeInput(query)[0]);

  // Both rows belong to the queried user and are dated before the query, so they would count as
  // history if they were recorded.
  const std::vector<std::string> lines = {"user,item,amount,date,id", "u1,a;b,3,2020-01-01,5",
                                          "u1,d,2,2020-01-02,5"};
  auto samples = featurizer.getBalancingSamples(source(lines), {}, {}, 100, std::nullopt);
  ASSERT_EQ(samples.numRows(), 2);
  // The user's earlier items are still unseen by a prediction...
  EXPECT_EQ(tensorIds(*featurizer.featurizeInput(query)[0]), before);
  // ...which training on the same rows would have changed.
  featurizer.featurizeTrainingBatch(
      {{{"user", "u1"}, {"item", "a;b"}, {"amount", "3"}, {"date", "2020-01-01"}, {"id", "5"}}});
  // Without this contrast the equality above would also hold if the query never looked at history
  // at all.
  EXPECT_NE(tensorIds(*featurizer.featurizeInput(query)[0]), before);
}

// Serializes a transformation to text, so that two of them can be compared by their whole saved
// content.
std::string archiveText(const data::TransformationPtr& transformation) {
  std::stringstream stream;
  ar::serialize(transformation->toArchive(), stream);
  return stream.str();
}

void expectSameMachFeaturizer(const MachFeaturizer& a, const MachFeaturizer& b) {
  // Both getters have the same signature, so one loop can call them through member pointers.
  for (auto get : {&MachFeaturizer::docIdTransform, &MachFeaturizer::prehashedLabelTransform}) {
    EXPECT_EQ(archiveText((a.*get)()), archiveText((b.*get)()));
  }
  EXPECT_EQ(a.textDataset().has_value(), b.textDataset().has_value());
  const auto& index_a = *a.state()->machIndex();
  const auto& index_b = *b.state()->machIndex();
  EXPECT_EQ(index_a.numBuckets(), index_b.numBuckets());
  EXPECT_EQ(index_a.numEntities(), index_b.numEntities());
  // These are the ids the round trip test inserts. The two lists have to stay in step for the
  // bucket comparison to mean anything.
  for (uint32_t id : {3, 11}) {
    EXPECT_EQ(index_a.getHashes(id), index_b.getHashes(id));
  }
}

TEST(MachFeaturizerTest, RoundTripsThroughBothForms) {
  for (std::optional<char> delimiter : {std::optional<char>{}, std::optional<char>{';'}}) {
    Fixture fixture(delimiter);
    fixture.index->insertNewEntities({3, 11});
    // The block-pipeline form over the same input chain.
    auto from_parts = std::make_shared<MachFeaturizer>(
        fixture.featurizer->inputTransform(), fixture.featurizer->vornInputColumns(), "text", "id",
        fixture.index, ',', delimiter, data::ValueFillType::Ones);
    // The two constructors must lead to the same id parsing, although one takes the delimiter from
    // the column type and the other as an argument.
    EXPECT_EQ(archiveText(from_parts->docIdTransform()),
              archiveText(fixture.featurizer->docIdTransform()));
    EXPECT_EQ(from_parts->textDataset()->text_column, "text");
    for (const auto& featurizer : {fixture.featurizer, from_parts}) {
      // Each featurizer goes through the archive tree and then through the binary bytes, and
      // either copy must match the one it came from.
      expectSameMachFeaturizer(*featurizer, *MachFeaturizer::fromArchive(*featurizer->toArchive()));
      expectSameMachFeaturizer(*featurizer, *testing::pointerFromBinaryBytes<MachFeaturizer>(
                                                testing::binaryBytes(featurizer)));
    }
  }
}

}  // namespace
}  // namespace kestrin::automl
