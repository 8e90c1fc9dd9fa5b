/*
 * Checks the sources that turn a CSV of documents into training lines for a text model, and the
 * metadata stored with such a model. The source tests feed lines from memory through a
 * concatenating or augmenting source, then read the result back as columns or collect its raw
 * lines. They share one factory, with the text input "query" and the label "doc_id", so
 * "doc_id,query" is the header they expect. The metadata tests pin the byte layout and check that
 * a save which fails leaves the earlier file loadable.
 */
#include "automl/featurizers/ColdStartSources.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/featurizers/FeaturizerTesting.h"
#include "automl/types/DataTypes.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TempPath.h"
#include "common/VectorDataSource.h"
#include "data/columns/ColumnMap.h"
#include "dataset/CsvDataSource.h"

namespace kestrin::automl::cold_start {
namespace {

using testing::expectError;
using testing::VectorDataSource;

// The map is taken by value, so adding the label here leaves the caller's map alone. Tests list
// just the inputs; the label is not part of the input count in the error message.
std::shared_ptr<TabularDatasetFactory> factoryOf(ColumnDataTypes inputs) {
  inputs["doc_id"] = testing::categoricalType();
  return std::make_shared<TabularDatasetFactory>(
      inputs, UserTemporalRelationships{}, std::vector<dataset::BlockGroup>{},
      std::set<std::string>{"doc_id"}, TabularOptions{}, false);
}

std::shared_ptr<TabularDatasetFactory> textFactory() {
  return factoryOf({{"query", testing::textType()}});
}

// The column name has to match the label that factoryOf adds, since the sources look it up in the
// data.
ColdStartMetaDataPtr metadata() {
  return std::make_shared<ColdStartMetaData>(ColdStartMetaData{';', "doc_id"});
}

// Reads the source to its end, so a second call gives nothing until the source is restarted.
std::vector<std::string> linesOf(dataset::DataSource& source) {
  std::vector<std::string> lines;
  while (auto line = source.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

// The source's lines read back as CSV, as the block pipeline reads them.
data::ColumnMap columnsOf(const std::shared_ptr<dataset::DataSource>& source) {
  // The CSV reader keeps a quoted cell with a line break in one record, where reading line by line
  // would cut it in two.
  dataset::CsvDataSource csv(source, ',');
  return data::ColumnMap::fromDelimitedSource(csv, ',');
}

TEST(ColdStartSourcesTest, NeedsASingleTextInput) {
  struct Case {
    ColumnDataTypes inputs;
    size_t count;
  };
  // The second case has the right number of inputs but the wrong type: one categorical column is
  // refused too, and the message then reports 1.
  for (const auto& c :
       std::vector<Case>{{{{"query", testing::textType()},
                           {"score", std::make_shared<NumericalDataType>(std::pair{0.0, 1.0})}},
                          2},
                         {{{"kind", testing::categoricalType()}}, 1}}) {
    expectError<std::invalid_argument>(
        [&] { verifyTextDataset(*factoryOf(c.inputs)); },
        "This function can only be used on datasets with a single text input column and target "
        "column. The current model is configured with " +
            std::to_string(c.count) + " input columns.");
  }
  // The accepted case passes by not throwing.
  verifyTextDataset(*textFactory());
}

TEST(ColdStartSourcesTest, ConcatenationJoinsWeakThenStrongColumns) {
  auto data = std::make_shared<VectorDataSource>(std::vector<std::string>{
      "doc_id,title,body", "4;9,\"red, green\",\"One sentence.\nTwo sentence.\""});
  // The strong columns come first in the arguments, but the weak ones come first in the text.
  // Commas, full stops and line breaks become spaces and each cell is followed by one more, so
  // "red, green" gives "red  green " and the body ends in two spaces.
  auto source = concatenatedColdStartSource(data, {"body"}, {"title"}, textFactory(), metadata());
  auto columns = columnsOf(source);
  EXPECT_EQ(columns.getValueColumn<std::string>("doc_id")->value(0), "4;9");
  EXPECT_EQ(columns.getValueColumn<std::string>("query")->value(0),
            "red  green One sentence  Two sentence  ");

  // columnsOf has drained the source; after a restart it must begin with the header again.
  source->restart();
  EXPECT_EQ(source->nextLine(), "doc_id,query");

  // With no text columns named, the rows stay and their text is empty.
  auto empty = columnsOf(concatenatedColdStartSource(
      std::make_shared<VectorDataSource>(std::vector<std::string>{"doc_id,title", "1,a", "2,b"}),
      {}, {}, textFactory(), metadata()));
  EXPECT_EQ(empty.getValueColumn<std::string>("query")->value(1), "");
}

TEST(ColdStartSourcesTest, ConcatenationTakesTheLabelColumnBeforeTheRowsCells) {
  auto source = [](std::vector<std::string> lines) {
    return std::make_shared<VectorDataSource>(std::move(lines));
  };
  // Both "doc_id" and "body" are absent here, and the error names the label, so the label is
  // looked up first.
  testing::expectError<std::invalid_argument>(
      [&] {
        concatenatedColdStartSource(source({"title", "a"}), {}, {"body"}, textFactory(),
                                    metadata());
      },
      "Unable to find column with name 'doc_id'. ColumnMap contains columns ['title'].");
  // Now the label is present and both text columns are absent. The weak column "body" is reported
  // before the strong "text", the same order in which the cells are joined.
  testing::expectError<std::invalid_argument>(
      [&] {
        concatenatedColdStartSource(source({"doc_id", "1"}), {"text"}, {"body"}, textFactory(),
                                    metadata());
      },
      "Unable to find column with name 'body'. ColumnMap contains columns ['doc_id'].");

  // Without rows no cell is read, so no text column is needed.
  auto empty = concatenatedColdStartSource(source({"doc_id"}), {"text"}, {"body"}, textFactory(),
                                           metadata());
  EXPECT_EQ(linesOf(*empty), std::vector<std::string>{"doc_id,query"});
}

TEST(ColdStartSourcesTest, LabelsWithSeparatorsStayOneCell) {
  auto data = std::make_shared<VectorDataSource>(
      std::vector<std::string>{"doc_id,title", "\"1,2\",a", "\"3\n4\",b"});
  // The source has to quote these labels again when it writes its lines. Otherwise "1,2" would
  // read back as two cells and "3\n4" as two rows.
  auto columns =
      columnsOf(concatenatedColdStartSource(data, {}, {"title"}, textFactory(), metadata()));
  ASSERT_EQ(columns.numRows(), 2);
  EXPECT_EQ(columns.getValueColumn<std::string>("doc_id")->value(0), "1,2");
  EXPECT_EQ(columns.getValueColumn<std::string>("doc_id")->value(1), "3\n4");
}

TEST(ColdStartSourcesTest, AugmentedSourcesAreShuffledAfresh) {
  std::vector<std::string> lines = {"doc_id,title,body"};
  for (int id = 0; id < 50; id++) {
    lines.push_back(std::to_string(id) + ",title " + std::to_string(id) +
                    ",some body words for the document " + std::to_string(id));
  }
  // Each call builds a new source over the same lines, so a difference between two reads comes
  // from the preprocessing and not from a source already used up.
  auto read = [&] {
    return linesOf(*preprocessColdStartTrainSource(std::make_shared<VectorDataSource>(lines),
                                                   {"title"}, {"body"}, textFactory(), metadata(),
                                                   std::nullopt));
  };
  auto first = read();
  auto second = read();
  EXPECT_EQ(first.front(), "doc_id,query");
  // The input has 51 lines with its header, so more than 51 means that some document gave several
  // rows.
  EXPECT_GT(first.size(), lines.size());
  // The vectors are compared in order, so a different row order is enough to pass. With over 50
  // rows, two equal shuffles are too unlikely to matter.
  EXPECT_NE(first, second);
}

TEST(ColdStartMetaDataTest, BinaryLayout) {
  struct Case {
    ColdStartMetaData metadata;
    std::string bytes;
  };
  // The delimiter is a flag byte, 0 when a character follows and 1 when there is none. Then come
  // an eight-byte little-endian length and the name, 16 bytes for the first case and 11 for the
  // second. The explicit size 2 keeps the leading zero byte, which would otherwise end the
  // literal.
  for (const auto& c : std::vector<Case>{
           {{';', "doc_id"},
            std::string("\0;", 2) + testing::littleEndianBytes<uint64_t>(6) + "doc_id"},
           {{std::nullopt, "id"}, "\1" + testing::littleEndianBytes<uint64_t>(2) + "id"}}) {
    std::ostringstream output;
    c.metadata.saveStream(output);
    EXPECT_EQ(output.str(), c.bytes);
    std::istringstream input(c.bytes);
    auto loaded = ColdStartMetaData::loadStream(input);
    EXPECT_EQ(loaded->label_delimiter, c.metadata.label_delimiter);
    EXPECT_EQ(loaded->label_column_name, c.metadata.label_column_name);

    // Short inside the name and inside the length.
    for (size_t size : {c.bytes.size() - 1, size_t{3}}) {
      // Three bytes leave one byte of the length in the first case and two in the second.
      std::istringstream truncated(c.bytes.substr(0, size));
      EXPECT_THROW(ColdStartMetaData::loadStream(truncated), std::runtime_error) << size;
    }
  }
}

// Caps the size of files this process writes, so that a large save fails
// part way (EFBIG instead of the signal).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_previous);
    // The signal must be ignored before the limit drops, because its default action ends the
    // process.
    _previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _previous;
    // Lowering the soft limit alone lets an unprivileged process raise it again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_previous);
    // Restored last, so the default action is not back in force while the small limit still holds.
    std::signal(SIGXFSZ, _previous_handler);
  }

 private:
  rlimit _previous{};
  void (*_previous_handler)(int) = nullptr;
};

TEST(ColdStartMetaDataTest, FailedSaveKeepsThePreviousFile) {
  testing::TempPath path("cold_start_metadata");
  ColdStartMetaData{';', "doc_id"}.save(path.str());
  {
    // The cap is 65,536 bytes and the name alone takes 1,048,576, so the write cannot complete.
    // The limit covers the whole process, hence the block that lifts it before anything else is
    // written.
    FileSizeLimit limit(1 << 16);
    EXPECT_THROW(ColdStartMetaData({';', std::string(1 << 20, 'x')}).save(path.str()),
                 std::runtime_error);
  }
  // The first save's values must come back whole, neither replaced nor cut short by the second
  // save.
  auto kept = ColdStartMetaData::load(path.str());
  EXPECT_EQ(kept->label_column_name, "doc_id");
  EXPECT_EQ(kept->label_delimiter, ';');
  expectError<std::runtime_error>([] { ColdStartMetaData::load("/nonexistent/metadata"); },
                                  "Unable to open input file '/nonexistent/metadata'");
}

}  // namespace
}  // namespace kestrin::automl::cold_start
