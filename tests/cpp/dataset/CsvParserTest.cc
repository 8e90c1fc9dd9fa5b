/*
 * Pins down the CSV dialect of `parseCsvLine` and the character-by-character state behind
 * `CsvParserState`. Most line tests are tables of `LineCase` rows run through `expectFields`,
 * which compares the whole list of fields. The last two tests check refused input and how the
 * state carries over from one piece of text to the next.
 */
#include "dataset/CsvParser.h"

#include <gtest/gtest.h>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

struct LineCase {
  char delimiter;
  std::string line;
  std::vector<std::string> fields;
};

void expectFields(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parseCsvLine(c.line, c.delimiter), c.fields) << "line: " << c.line;
  }
}

// Outer quotes go only when the closing quote ends the field: "a,b" loses them, while "a"b keeps
// them. Doubled quotes and backslashes are copied unchanged. One line ending is dropped at the end
// of the line, so a line ending in two newlines keeps one in its last field.
TEST(ParseCsvLine, KeepsQuotesAndEscapesAsTheyStand) {
  expectFields({
      {',', "", {""}},
      {',', "a,,b", {"a", "", "b"}},
      {',', ",", {"", ""}},
      {',', "a,b\r\n", {"a", "b"}},
      {',', "a,b\r", {"a", "b"}},
      {',', "a\n", {"a"}},
      {',', "\r\n", {""}},
      {',', "\"a,b\",c", {"a,b", "c"}},
      {',', "\"a\"\"b\",c", {"a\"\"b", "c"}},
      {',', "\"\",x", {"", "x"}},
      {',', "\"a\"b,c", {"\"a\"b", "c"}},
      {',', "a\"b,c", {"a\"b", "c"}},
      {',', "x,\"a,b\"", {"x", "a,b"}},
      {',', "a\\,b", {"a\\", "b"}},
      {',', "\"a\\\"b\",c", {"\"a\\\"b\"", "c"}},
      {',', "\"a\nb\",c", {"a\nb", "c"}},
      {',', "a\n\n", {"a\n"}},
      {',', " \"a,b\"", {" \"a", "b\""}},
  });
}

// In "a,b"c,d the text after the closing quote spoils the quoted field, so it is cut at its first
// comma and gives "a then b"c then d. Parsing starts afresh after the cut, which is why "a,"b,c"
// still yields b,c as a quoted field. The final case is well formed, since a doubled quote does
// not close its field.
TEST(ParseCsvLine, CutsMalformedQuotedFieldsAtTheirFirstDelimiter) {
  expectFields({
      {',', "\"a,b\"c,d", {"\"a", "b\"c", "d"}},
      {',', "\"a,b,c", {"\"a", "b", "c"}},
      {',', "a,\"bc", {"a", "\"bc"}},
      {',', "\"a,", {"\"a", ""}},
      {',', "\"a,\"b,c\"", {"\"a", "b,c"}},
      {',', "\"a,b\"\"c\"", {"a,b\"\"c"}},
  });
}

// Lines where this dialect and the default dialect of Python's csv module
// coincide (no doubled quotes, nothing after a closing quote). The expected
// fields were produced once with csv.reader([line], delimiter=d).
TEST(ParseCsvLine, AgreesWithPythonCsvOnOrdinaryLines) {
  expectFields({
      {',', "a,b,c", {"a", "b", "c"}},
      {',', "\"a,b\",c", {"a,b", "c"}},
      {',', "x,\"a,b\"", {"x", "a,b"}},
      {',', "\"\",x", {"", "x"}},
      {',', "\"\",\"\"", {"", ""}},
      {',', "a,,b", {"a", "", "b"}},
      {',', ",", {"", ""}},
      {',', "\"hello, world\",\"a;b\",plain", {"hello, world", "a;b", "plain"}},
      {',', "a\\,b", {"a\\", "b"}},
      {',', "\"a\\\",b", {"a\\", "b"}},
      {',', "path\\to,\"C:\\dir\"", {"path\\to", "C:\\dir"}},
      {',', "a\"b,c", {"a\"b", "c"}},
      {',', " \"a,b\"", {" \"a", "b\""}},
      {',', "  padded  , x ", {"  padded  ", " x "}},
      {',', "\"multi\nline\",x", {"multi\nline", "x"}},
      {',', "1.5,-2,\"3,000\"", {"1.5", "-2", "3,000"}},
      {',', "a,b\r\n", {"a", "b"}},
      {',', "\"a,b\",c\n", {"a,b", "c"}},
      {',', "\"quoted\"", {"quoted"}},
      {',', "\"café, crème\",brûlée", {"café, crème", "brûlée"}},
      {';', "a;\"b;c\";d", {"a", "b;c", "d"}},
      {'\t', "a\t\"b\tc\"\td", {"a", "b\tc", "d"}},
      {'|', "\"x|y\"|z|", {"x|y", "z", ""}},
  });
}

TEST(ParseCsvLine, RefusesReservedDelimitersAndUnquotedLineBreaks) {
  struct Case {
    char delimiter;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {'\n', "Cannot use newline character as delimiter."},
           {'\r', "Cannot use return character as delimiter."},
           {'"', "Cannot use double quotes '\"' as delimiter."},
           {'\\', "Cannot use escape character '\\' as delimiter."},
       }) {
    // The same delimiters must be refused with the same message whether a whole line is parsed or
    // a state is built directly.
    expectError<std::invalid_argument>([&] { parseCsvLine("a", c.delimiter); }, c.message);
    expectError<std::invalid_argument>([&] { CsvParserState state(c.delimiter); }, c.message);
  }
  // The message quotes the line without its final \r\n, so only the line break between a and b
  // shows in it.
  expectError<std::invalid_argument>([] { parseCsvLine("a\nb,c\r\n", ','); },
                                     "Found unexpected unquoted newline in: \"a\nb,c\"");
}

TEST(CsvParserState, TracksWhetherAQuoteIsOpen) {
  CsvParserState state(',');
  EXPECT_EQ(state.state(), 1);
  EXPECT_EQ(state.previousState(), 0);
  EXPECT_TRUE(isInsideQuotes(state, "a,\"b"));
  // The state carries over between calls, so this comma falls inside the quote opened by the call
  // before. The backslash does not protect the quote that comes next, which closes the field.
  EXPECT_TRUE(isInsideQuotes(state, ",c\\"));
  EXPECT_FALSE(isInsideQuotes(state, "\""));
  EXPECT_EQ(state.state(), static_cast<int32_t>(CsvState::QuoteInQuotes));
  // The first quote pairs with the one that ended the previous call and reopens the field, the
  // second closes it again, and x then leaves the quotes. The previous state is therefore
  // QuoteInQuotes.
  EXPECT_FALSE(isInsideQuotes(state, "\"\"x"));
  EXPECT_EQ(state.previousState(), static_cast<int32_t>(CsvState::QuoteInQuotes));

  for (int32_t invalid : {0, 9}) {
    CsvParserState broken(',');
    // Neither 0 nor 9 is a state the parser can step from, although 0 is what a new parser reports
    // as its previous state. The failed step must leave the current state as it was.
    broken.setStates(invalid, 1);
    expectError<std::logic_error>([&] { csvParserStep(broken, 'a'); }, "Invalid parser state.");
    EXPECT_EQ(broken.state(), invalid);
  }
}

}  // namespace
}  // namespace kestrin::dataset
