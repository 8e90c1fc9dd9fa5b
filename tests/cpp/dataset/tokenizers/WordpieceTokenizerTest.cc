/*
 * Checks a wordpiece tokenizer through vocabularies written to temporary files, where a line's
 * zero-based number becomes its token's id. fromLines writes such a file and builds the tokenizer
 * from it, and the tests compare its output with ids counted by hand. The persistence tests send a
 * tokenizer through an archive tree and a binary form, and expectSameTokenizer compares the result
 * by behaviour. ByteReader takes the binary form apart field by field, while le64 and codePoints
 * build bodies in the same layout.
 */
#include "dataset/tokenizers/WordpieceTokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using Ids = std::vector<uint32_t>;
using Strings = std::vector<std::string>;

// Binary mode keeps \r\n and invalid bytes exactly as given. The stream is a temporary, so it is
// closed at the end of its statement, before anyone reads the path. Names must differ between
// tests, as a second file of the same name would overwrite the first.
std::string writeVocab(const std::string& name, const std::string& contents) {
  std::string path = ::testing::TempDir() + "wordpiece_" + name + ".txt";
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

WordpieceTokenizer fromLines(const std::string& name, const std::string& contents,
                             bool to_lower = true) {
  return WordpieceTokenizer(writeVocab(name, contents), to_lower);
}

// The ids run from play = 0 to the second Chinese character = 7, so with nothing appended [UNK]
// gets 8 and [MASK] 9.
const std::string kPlayVocab = "play\n##ing\n##s\nthe\n!\n?\n\u4F60\n\u597D\n";

TEST(WordpieceVocabulary, LineNumbersAreIdsAndSpecialTokensFollow) {
  struct Case {
    std::string name;
    std::string contents;
    uint32_t unk, mask, size;
  };
  // Two lines take ids 0 and 1, so a missing [UNK] gets 2, [MASK] gets 3 and the size is 4. A
  // special token already in the file keeps its line's id and is not added again. An empty line or
  // invalid UTF-8 ends the reading, so a, b and c leave [UNK] at 3; a line holding only \r does
  // not end it and uses up an id.
  for (const auto& [name, contents, unk, mask, size] : std::vector<Case>{
           {"plain", "hello\nworld\n", 2, 3, 4},
           {"no_final_newline", "hello\nworld", 2, 3, 4},
           {"unk_on_sixth_line", "a\nb\nc\nd\ne\n[UNK]\n", 5, 6, 7},
           {"both_present", "[MASK]\n[UNK]\n", 1, 0, 2},
           {"empty_fourth_line_ends_it", "a\nb\nc\n\nd\ne\n", 3, 4, 5},
           {"invalid_first_line", "\xFF\xFE\nhello\n", 0, 1, 2},
           {"empty_file", "", 0, 1, 2},
           {"crlf_blank_line_is_the_empty_token", "a\r\n\r\nb\r\n", 3, 4, 5},
       }) {
    WordpieceTokenizer tokenizer = fromLines(name, contents);
    EXPECT_EQ(tokenizer.unkId(), unk) << name;
    EXPECT_EQ(tokenizer.maskId(), mask) << name;
    EXPECT_EQ(tokenizer.size(), size) << name;
  }

  WordpieceTokenizer hello = fromLines("hello", "hello\nworld\n");
  EXPECT_EQ(hello.id("hello"), 0u);
  EXPECT_EQ(hello.id("world"), 1u);
  EXPECT_EQ(hello.tokenize("hello world"), (Ids{0, 1}));
  EXPECT_EQ(hello.tokenize("hello there"), (Ids{0, 2}));

  WordpieceTokenizer stopped = fromLines("stopped", "a\nb\nc\n\nd\n");
  EXPECT_EQ(stopped.id("d"), stopped.unkId());
}

TEST(WordpieceVocabulary, CrlfLinesGiveTheSameTokens) {
  WordpieceTokenizer lf = fromLines("lf", "play\n##ing\n");
  WordpieceTokenizer crlf = fromLines("crlf", "play\r\n##ing\r\n");
  EXPECT_EQ(crlf.tokenize("playing"), lf.tokenize("playing"));
  EXPECT_EQ(crlf.tokenForId(0), "play");

  WordpieceTokenizer blank = fromLines("blank", "a\r\n\r\nb\r\n");
  EXPECT_EQ(blank.tokenForId(1), "");
  EXPECT_EQ(blank.id("b"), 2u);
}

TEST(WordpieceVocabulary, RepeatedLinesKeepEveryIdBelowSize) {
  // The three lines take ids 0 to 2 and the special tokens 3 and 4. Looking up a gives its last
  // line, 2, but id 0 still decodes to a, so the size is 5 and not the 4 distinct tokens.
  WordpieceTokenizer tokenizer = fromLines("repeated", "a\nb\na\n");
  EXPECT_EQ(tokenizer.id("a"), 2u);
  EXPECT_EQ(tokenizer.size(), 5u);
  for (uint32_t id : tokenizer.tokenize("a b zzz")) {
    EXPECT_LT(id, tokenizer.size());
  }
  EXPECT_EQ(tokenizer.decode({0, 2}), "a a");
}

TEST(WordpieceVocabulary, MissingFileIsReported) {
  std::string path = ::testing::TempDir() + "no_such_vocab.txt";
  testing::expectError<std::runtime_error>([&] { WordpieceTokenizer(path, true); },
                                           "Unable to open input file '" + path + "'");
}

TEST(WordpieceTokenize, GreedyLongestPieces) {
  WordpieceTokenizer tokenizer = fromLines("play", kPlayVocab + "playing\n##in\n");
  struct Case {
    std::string text;
    Strings pieces;
  };
  // One unmatched character turns the whole word into a single [UNK]: playsx matches play and ##s,
  // fails at x, and keeps neither piece. Punctuation and Chinese characters stand as words of
  // their own even without spaces. The last text is invalid UTF-8 and gives no tokens; its hex
  // escape ends before t.
  for (const auto& [text, pieces] : std::vector<Case>{
           {"playing", {"playing"}},
           {"plays", {"play", "##s"}},
           {"xplay", {"[UNK]"}},
           {"playsx the", {"[UNK]", "the"}},
           {"the playing!?", {"the", "playing", "!", "?"}},
           {"THE Play", {"the", "play"}},
           {"\u4F60\u597D", {"\u4F60", "\u597D"}},
           {"the\u4F60the", {"the", "\u4F60", "the"}},
           {"", {}},
           {"\xE9the", {}},
       }) {
    Strings strings = tokenizer.toStrings(text);
    EXPECT_EQ(strings, pieces) << text;
    Ids ids = tokenizer.tokenize(text);
    ASSERT_EQ(ids.size(), strings.size()) << text;
    for (size_t i = 0; i < ids.size(); i++) {
      EXPECT_EQ(tokenizer.tokenForId(ids[i]), strings[i]) << text;
    }
  }
}

TEST(WordpieceTokenize, ContinuationPiecesDecodeBackToTheWord) {
  WordpieceTokenizer tokenizer = fromLines("play_decode", kPlayVocab);
  EXPECT_EQ(tokenizer.toStrings("playing"), (Strings{"play", "##ing"}));
  EXPECT_EQ(tokenizer.tokenize("playing"), (Ids{0, 1}));
  EXPECT_EQ(tokenizer.decode(tokenizer.tokenize("playing")), "playing");
  // decode puts a space before a piece without ##, so the text needs its space before the
  // exclamation mark to come back unchanged.
  EXPECT_EQ(tokenizer.decode(tokenizer.tokenize("the plays !")), "the plays !");
  EXPECT_EQ(tokenizer.decode({}), "");
  EXPECT_EQ(tokenizer.decode({1, 0}), "ing play");
  EXPECT_EQ(tokenizer.getResponsibleWord("unrelated text", 0), "play");
  EXPECT_EQ(tokenizer.getResponsibleWord("unrelated text", 2), "s");
}

TEST(WordpieceTokenize, LongWordsBecomeUnknown) {
  WordpieceTokenizer tokenizer = fromLines("long", "a\n##a\n");
  // 200 characters is the longest word that is split, here into a and 199 times ##a; one more
  // gives a single [UNK] although the pieces would match.
  Strings pieces = tokenizer.toStrings(std::string(200, 'a'));
  ASSERT_EQ(pieces.size(), 200u);
  EXPECT_EQ(pieces.front(), "a");
  EXPECT_EQ(pieces.back(), "##a");
  EXPECT_EQ(tokenizer.toStrings(std::string(201, 'a')), Strings{"[UNK]"});
}

TEST(WordpieceTokenize, AccentsAreStrippedWhetherOrNotLowerCased) {
  const std::string vocab = "Cafe\ncafe\n";
  EXPECT_EQ(fromLines("cafe_upper", vocab, false).tokenize("Caf\u00E9"), Ids{0});
  EXPECT_EQ(fromLines("cafe_lower", vocab, true).tokenize("Caf\u00E9"), Ids{1});
}

TEST(WordpieceTokenize, IdLooksUpTheTokenAsItStands) {
  WordpieceTokenizer tokenizer = fromLines("id", kPlayVocab);
  EXPECT_EQ(tokenizer.id("##ing"), 1u);
  // id neither lower-cases nor splits its argument, so Play is a miss although tokenize would find
  // play in it.
  EXPECT_EQ(tokenizer.id("Play"), tokenizer.unkId());
  EXPECT_EQ(tokenizer.id("play!"), tokenizer.unkId());
}

TEST(WordpieceTokenize, InvalidIdsAreRefused) {
  WordpieceTokenizer tokenizer = fromLines("invalid", "hello\nworld\n");
  const std::string message = "Attempting to decode invalid token: 99.";
  testing::expectError<std::invalid_argument>([&] { tokenizer.decode({0, 99}); }, message);
  testing::expectError<std::invalid_argument>([&] { tokenizer.tokenForId(99); }, message);
  testing::expectError<std::invalid_argument>([&] { tokenizer.getResponsibleWord("hello", 99); },
                                              message);
  // Two words and two special tokens take ids 0 to 3, so 4 is the first id refused.
  testing::expectError<std::invalid_argument>([&] { tokenizer.decode({4}); },
                                              "Attempting to decode invalid token: 4.");
}

void expectSameTokenizer(const TextTokenizer& loaded, const WordpieceTokenizer& original) {
  const auto& wordpiece = dynamic_cast<const WordpieceTokenizer&>(loaded);
  EXPECT_EQ(wordpiece.size(), original.size());
  EXPECT_EQ(wordpiece.unkId(), original.unkId());
  EXPECT_EQ(wordpiece.maskId(), original.maskId());
  for (const std::string text :
       {"the playing plays", "THE xplay!", "\u4F60\u597D the", "", "Caf\u00E9"}) {
    EXPECT_EQ(wordpiece.tokenize(text), original.tokenize(text)) << text;
  }
  // Decoding every id covers tokens that the sample texts never produce, such as [MASK].
  Ids all;
  for (uint32_t id = 0; id < original.size(); id++) {
    all.push_back(id);
  }
  EXPECT_EQ(wordpiece.decode(all), original.decode(all));
}

TEST(WordpiecePersistence, ArchiveTreeRoundTrip) {
  WordpieceTokenizer tokenizer = fromLines("tree", kPlayVocab, false);
  auto archive = tokenizer.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "wordpiece");
  EXPECT_FALSE(archive->getAs<bool>("to_lower"));
  EXPECT_EQ(archive->getAs<std::vector<std::wstring>>("id_to_token").size(), tokenizer.size());

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  expectSameTokenizer(*TextTokenizer::fromArchive(*ar::deserialize(bytes)), tokenizer);
}

TEST(WordpiecePersistence, ArchiveWithoutSpecialTokens) {
  // Loading adds no special tokens, so the vocabulary is just play at id 0. Known words still
  // tokenize, and the missing [UNK] raises an error only when a lookup needs it.
  auto map = ar::Map::make();
  map->set("type", ar::str("wordpiece"));
  map->set("id_to_token", ar::vecWStr({L"play"}));
  map->set("to_lower", ar::boolean(true));
  auto tokenizer = TextTokenizer::fromArchive(*map);
  const auto& wordpiece = dynamic_cast<const WordpieceTokenizer&>(*tokenizer);
  EXPECT_EQ(wordpiece.tokenize("play"), Ids{0});
  const std::string message = "unordered_map::at: key not found";
  testing::expectError<std::out_of_range>([&] { wordpiece.unkId(); }, message);
  testing::expectError<std::out_of_range>([&] { wordpiece.maskId(); }, message);
  testing::expectError<std::out_of_range>([&] { wordpiece.tokenize("xyz"); }, message);
}

// Reads little-endian fields from a byte string.
class ByteReader {
 public:
  explicit ByteReader(std::string bytes) : _bytes(std::move(bytes)) {}
  template <class T>
  T read() {
    // memcpy is used because a field may start at any offset, including one not aligned for T. The
    // caller must not ask for more than left() bytes.
    T value;
    std::memcpy(&value, _bytes.data() + _position, sizeof(T));
    _position += sizeof(T);
    return value;
  }
  // A token is a 64-bit count followed by 32 bits for each character, so hi takes 8 + 2 * 4 = 16
  // bytes.
  std::wstring readCodePoints() {
    std::wstring token(read<uint64_t>(), L'\0');
    for (wchar_t& c : token) {
      c = static_cast<wchar_t>(read<uint32_t>());
    }
    return token;
  }
  size_t left() const { return _bytes.size() - _position; }

 private:
  std::string _bytes;
  size_t _position = 0;
};

// Returns everything before the tokenizer's own fields, which begin four bytes after the class
// name. Tests skip this part or put a handmade body behind it.
std::string bodyStart(const std::string& bytes) {
  const std::string name = "kestrin::dataset::WordpieceTokenizer";
  size_t end = bytes.find(name);
  EXPECT_NE(end, std::string::npos);
  return bytes.substr(0, end + name.size() + 4);
}

TEST(WordpiecePersistence, LegacyBinaryLayout) {
  auto tokenizer = WordpieceTokenizer::make(writeVocab("layout", "hi\n##s\n"), false);
  std::string bytes = testing::binaryBytes(std::shared_ptr<TextTokenizer>(tokenizer));
  ByteReader reader(bytes.substr(bodyStart(bytes).size()));

  std::map<std::wstring, uint64_t> vocab;
  for (uint64_t n = reader.read<uint64_t>(); n > 0; n--) {
    // Token and id are read in separate statements because an assignment evaluates its right side
    // first, which would take the id before the token.
    std::wstring token = reader.readCodePoints();
    vocab[token] = reader.read<uint64_t>();
  }
  EXPECT_EQ(vocab, (std::map<std::wstring, uint64_t>{
                       {L"hi", 0}, {L"##s", 1}, {L"[UNK]", 2}, {L"[MASK]", 3}}));
  std::vector<std::wstring> id_to_token(reader.read<uint64_t>());
  for (auto& token : id_to_token) {
    token = reader.readCodePoints();
  }
  EXPECT_EQ(id_to_token, (std::vector<std::wstring>{L"hi", L"##s", L"[UNK]", L"[MASK]"}));
  EXPECT_EQ(reader.read<uint8_t>(), 0);
  EXPECT_EQ(reader.left(), 0u);

  expectSameTokenizer(*testing::pointerFromBinaryBytes<TextTokenizer>(bytes), *tokenizer);
}

std::string le64(uint64_t value) { return std::string(reinterpret_cast<char*>(&value), 8); }

std::string codePoints(const std::wstring& token) {
  return le64(token.size()) +
         std::string(reinterpret_cast<const char*>(token.data()), token.size() * 4);
}

TEST(WordpiecePersistence, LegacyBinaryIsChecked) {
  auto tokenizer = WordpieceTokenizer::make(writeVocab("checked", "a\n"), true);
  std::string bytes = testing::binaryBytes(std::shared_ptr<TextTokenizer>(tokenizer));
  std::string prefix = bodyStart(bytes);
  // A whole body with one token: the map from a to the given id, the list of tokens, and 1 for
  // to_lower. Only the id varies, so body(5) has a single wrong field.
  auto body = [](uint64_t id) {
    return le64(1) + codePoints(L"a") + le64(id) + le64(1) + codePoints(L"a") + "\x01";
  };

  auto loaded = testing::pointerFromBinaryBytes<TextTokenizer>(prefix + body(0));
  EXPECT_EQ(loaded->tokenize("A"), Ids{0});
  EXPECT_EQ(dynamic_cast<const WordpieceTokenizer&>(*loaded).size(), 1u);

  testing::expectError<std::runtime_error>(
      [&] { testing::pointerFromBinaryBytes<TextTokenizer>(prefix + body(5)); },
      "Corrupt WordpieceTokenizer: token id 5 is not below the 1 tokens of the "
      "vocabulary.");
  EXPECT_THROW(testing::pointerFromBinaryBytes<TextTokenizer>(prefix + le64(1ull << 40)),
               std::runtime_error);
  // The cut removes the to_lower byte and half of the last token's final code point.
  EXPECT_ANY_THROW(
      testing::pointerFromBinaryBytes<TextTokenizer>(bytes.substr(0, bytes.size() - 3)));
}

}  // namespace
}  // namespace kestrin::dataset
