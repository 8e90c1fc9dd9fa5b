/*
 * Checks a source that serves the text and label columns of a column map as CSV lines, a header
 * first. The early tests cover the order of lines, batches and restarting. The later ones send the
 * lines back through the CSV reader and parser, because what counts is the text that arrives
 * there, not how it was quoted. One of them tries every short text over a small alphabet and lets
 * the reader itself decide which texts a line can carry.
 */
#include "dataset/cold_start/ColdStartDataSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/VectorDataSource.h"
#include "data/columns/ValueColumn.h"
#include "dataset/CsvDataSource.h"
#include "dataset/CsvParser.h"

namespace kestrin::dataset::cold_start {
namespace {

using Lines = std::vector<std::string>;

ColdStartDataSource source(Lines labels, Lines texts) {
  // The ids are sized before the labels are moved into their column; afterwards the size of labels
  // could no longer be relied on.
  std::vector<uint32_t> ids(labels.size(), 1);
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make(std::move(labels))},
                           {"text", data::ValueColumn<std::string>::make(std::move(texts))},
                           {"id", data::ValueColumn<uint32_t>::make(std::move(ids), 3)}});
  return ColdStartDataSource(columns, "text", "label", ',', ' ', "augmented.csv");
}

Lines readLines(ColdStartDataSource& source) {
  Lines lines;
  while (auto line = source.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

TEST(ColdStartDataSourceTest, ServesTheHeaderThenEveryRow) {
  auto lines = source({"1", "2"}, {"a b", "c"});
  EXPECT_EQ(lines.resourceName(), "augmented.csv");
  EXPECT_EQ(lines.labelDelimiter(), ' ');
  const Lines expected = {"label,text", "1,a b", "2,c"};
  EXPECT_EQ(readLines(lines), expected);
  EXPECT_EQ(lines.nextLine(), std::nullopt);
  // The end is final until restart, which brings back the header as well as the rows.
  lines.restart();
  EXPECT_EQ(readLines(lines), expected);
}

TEST(ColdStartDataSourceTest, BatchesCountTheHeader) {
  auto lines = source({"1", "2"}, {"a b", "c"});
  // The header takes one of the two places, so the first batch has one row and the second has what
  // is left.
  EXPECT_EQ(lines.nextBatch(2), (Lines{"label,text", "1,a b"}));
  EXPECT_EQ(lines.nextBatch(2), (Lines{"2,c"}));
  EXPECT_EQ(lines.nextBatch(2), std::nullopt);

  auto fresh = source({"1", "2"}, {"a b", "c"});
  // A batch size of 0 means no limit: all remaining lines come at once, and the next call finds
  // the end.
  EXPECT_EQ(fresh.nextBatch(0), (Lines{"label,text", "1,a b", "2,c"}));
  EXPECT_EQ(fresh.nextBatch(0), std::nullopt);
}

TEST(ColdStartDataSourceTest, AnEmptyMapServesOnlyTheHeader) {
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make({})},
                           {"text", data::ValueColumn<std::string>::make({})}});
  ColdStartDataSource lines(columns, "text", "label", ',', std::nullopt, "empty");
  EXPECT_EQ(readLines(lines), Lines{"label,text"});
}

// What the system reads from lines served by the source: records joined by
// the CSV source, each split by the CSV parser.
std::vector<Lines> readBack(ColdStartDataSource& served, char delimiter = ',') {
  // Reads from a copy of the source. A record can span several served lines, since a quoted field
  // may contain line breaks.
  CsvDataSource records(std::make_shared<ColdStartDataSource>(served), delimiter);
  std::vector<Lines> rows;
  while (auto record = records.nextLine()) {
    rows.push_back(parseCsvLine(*record, delimiter));
  }
  return rows;
}

// The fields of one line, or none when the reader refuses it.
std::optional<Lines> fieldsOf(const std::string& line) {
  try {
    CsvDataSource records(std::make_shared<testing::VectorDataSource>(Lines{line}), ',');
    auto record = records.nextLine();
    // The line must give exactly one record. A second one would mean that the reader split it, so
    // no single set of fields stands for the line.
    if (!record || records.nextLine()) {
      return std::nullopt;
    }
    return parseCsvLine(*record, ',');
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

TEST(ColdStartDataSourceTest, TheReaderGivesBackEveryTextItCanCarry) {
  struct Case {
    std::string text;
    // What the reader gives back: the text itself wherever a line can carry
    // it, else the text with each odd run of quotes one longer.
    std::string read;
  };
  const std::vector<Case> cases = {
      {"a b", "a b"},
      {"x, y", "x, y"},
      {"two\nlines", "two\nlines"},
      {"line end\n", "line end\n"},
      {"cr\r", "cr\r"},
      {"\r\n", "\r\n"},
      {"say \"hi\"", "say \"hi\""},
      {"a\"b", "a\"b"},
      {"a\"\"b,c", "a\"\"b,c"},
      {"say \"\"a, b\"\"", "say \"\"a, b\"\""},
      {"\"\"", "\"\""},
      {"\"a,b\"\\c", "\"a,b\"\\c"},
      {"\"x\" y", "\"x\" y"},
      {"back\\slash, and \\\"", "back\\slash, and \\\"\""},
      {"a\"b,c", "a\"\"b,c"},
      {"say \"a, b\"", "say \"\"a, b\"\""},
      {"\"", "\"\""},
      {"\"open", "\"\"open"},
      {"\"\"\"\n", "\"\"\"\"\n"},
      {"a\"b\nc", "a\"\"b\nc"},
      {"\"a,b\" c", "\"\"a,b\"\" c"},
  };
  std::vector<std::string> labels(cases.size(), "1");
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    texts.push_back(c.text);
  }
  // Every text also as a label, beside a plain text.
  for (const Case& c : cases) {
    // Rows 1 to 21 carry the cases as texts and rows 22 to 42 carry them as labels, which is why
    // the checks below add cases.size() to the index.
    labels.push_back(c.text);
    texts.push_back("t");
  }
  auto served = source(labels, texts);
  const std::vector<Lines> rows = readBack(served);
  ASSERT_EQ(rows.size(), 1 + 2 * cases.size());
  EXPECT_EQ(rows[0], (Lines{"label", "text"}));
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(rows[1 + i], (Lines{"1", cases[i].read}));
    EXPECT_EQ(rows[1 + cases.size() + i], (Lines{cases[i].read, "t"}));
  }
}

// Every text of up to four characters drawn from the characters the reader
// treats apart, at either place in the line: served, it reads back exactly
// when some line of up to four more characters does (none longer can: the
// reader drops at most two enclosing quotes and a two-character terminator),
// and otherwise with each odd run of quotes one longer.
TEST(ColdStartDataSourceTest, ServesExactlyWhereverSomeLineCan) {
  const std::string alphabet = "a\",\\\n\r";
  const auto allTexts = [&](size_t max_length) {
    std::vector<std::string> texts = {""};
    // Each pass appends every character to the texts of the greatest length so far, found between
    // start and end. For a maximum of 4 this gives 1 + 6 + 36 + 216 + 1296 = 1555 texts, and for 8
    // about two million.
    for (size_t start = 0; texts.back().size() < max_length;) {
      const size_t end = texts.size();
      for (size_t i = start; i < end; i++) {
        for (char c : alphabet) {
          texts.push_back(texts[i] + c);
        }
      }
      start = end;
    }
    return texts;
  };
  constexpr size_t kMaxText = 4;
  std::set<std::string> carried_texts;
  std::set<std::string> carried_labels;
  for (const std::string& tail : allTexts(kMaxText + 4)) {
    // Asking for two fields with the label intact leaves out tails that add a field or change the
    // "1". What gets stored is the text read back, not the tail that produced it.
    if (auto fields = fieldsOf("1," + tail); fields && fields->size() == 2 && (*fields)[0] == "1") {
      carried_texts.insert((*fields)[1]);
    }
    // A label is followed by ",t", so the reader has no line terminator to drop from it. Two extra
    // characters for enclosing quotes are enough, where a text needs four.
    if (tail.size() <= kMaxText + 2) {
      if (auto fields = fieldsOf(tail + ",t");
          fields && fields->size() == 2 && (*fields)[1] == "t") {
        carried_labels.insert((*fields)[0]);
      }
    }
  }

  const auto oddRunsLonger = [](const std::string& text) {
    std::string longer;
    size_t run = 0;
    // Runs one step past the end so that quotes at the very end of the text are written out too.
    for (size_t i = 0; i <= text.size(); i++) {
      if (i < text.size() && text[i] == '"') {
        run++;
      } else {
        // Rounds the run up to an even length: 1 becomes 2, 2 stays, 3 becomes 4, and 0 adds
        // nothing. So a"b turns into a""b.
        longer += std::string(run + run % 2, '"');
        run = 0;
        if (i < text.size()) {
          longer += text[i];
        }
      }
    }
    return longer;
  };
  const std::vector<std::string> texts = allTexts(kMaxText);
  std::vector<std::string> ones(texts.size(), "1");
  std::vector<std::string> plain(texts.size(), "t");
  auto as_texts = source(ones, texts);
  auto as_labels = source(texts, plain);
  const std::vector<Lines> text_rows = readBack(as_texts);
  const std::vector<Lines> label_rows = readBack(as_labels);
  ASSERT_EQ(text_rows.size(), texts.size() + 1);
  ASSERT_EQ(label_rows.size(), texts.size() + 1);
  size_t exact = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& text = texts[i];
    SCOPED_TRACE(text);
    // The two places are looked up separately, since a text may be carried in one of them and not
    // in the other.
    const bool can_text = carried_texts.contains(text);
    const bool can_label = carried_labels.contains(text);
    EXPECT_EQ(text_rows[1 + i], (Lines{"1", can_text ? text : oddRunsLonger(text)}));
    EXPECT_EQ(label_rows[1 + i], (Lines{can_label ? text : oddRunsLonger(text), "t"}));
    exact += can_text;
  }
  // Both kinds occur.
  EXPECT_GT(exact, 0u);
  // If every text were carried, or none, one branch of the expectations above would go untested.
  EXPECT_LT(exact, texts.size());
}

TEST(ColdStartDataSourceTest, RefusesMissingAndNonStringColumns) {
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make({"1"})},
                           {"id", data::ValueColumn<uint32_t>::make({1}, 3)}});
  // The map has no "text" column at all. Below, "id" exists but holds numbers, and both must be
  // refused on construction, before a line is served.
  EXPECT_THROW(ColdStartDataSource(columns, "text", "label", ',', std::nullopt, "x"),
               std::invalid_argument);
  EXPECT_THROW(ColdStartDataSource(columns, "id", "label", ',', std::nullopt, "x"),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::dataset::cold_start
