/*
 * Turns text into vocabulary ids and ids back into text. tokenize and toStrings share one path:
 * basicTokenize normalises and cuts the text, wordpieces splits each word against _vocab, and the
 * caller takes the id or the text from each piece. _vocab maps token to id, _id_to_token maps
 * back, and _longest_token limits the search; addToken or load must fill them together. Pieces are
 * views, so the words they came from must outlive them.
 */
#include "archive/BinaryArchives.h"

#include "dataset/tokenizers/WordpieceTokenizer.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "text/Unicode.h"
#include "utils/SafeFileIO.h"

namespace kestrin::dataset {

namespace {

// Unknown pieces view this string, which stays valid because it has static storage.
const std::wstring kUnknownToken = L"[UNK]";
const std::wstring kMaskToken = L"[MASK]";
const std::wstring kContinuationPrefix = L"##";
// Counted in wchar_t elements and inclusive: a word of 200 is still split, one of 201 becomes the
// unknown token.
constexpr size_t kMaxWordLength = 200;

// The length is in elements, but the payload is raw wchar_t memory, so its layout follows the
// element width and byte order of the writing platform.
template <class BinaryArchive>
void saveCodePoints(BinaryArchive& archive, const std::wstring& token) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(token.size())));
  archive(cereal::binary_data(token.data(), token.size() * sizeof(wchar_t)));
}

template <class BinaryArchive>
std::wstring loadCodePoints(BinaryArchive& archive) {
  std::wstring token(ar::loadCount(archive, sizeof(wchar_t)), L'\0');
  archive(cereal::binary_data(token.data(), token.size() * sizeof(wchar_t)));
  return token;
}

// Every CJK ideograph becomes a word of its own.
std::wstring padCjkCharacters(const std::wstring& text) {
  // With an ideograph C, "aCb" becomes "a C b", so the later split on white space isolates it. The
  // reserved size is a minimum, since each ideograph adds two spaces.
  std::wstring padded;
  padded.reserve(text.size());
  for (wchar_t c : text) {
    if (text::isChineseCharacter(c)) {
      padded += L' ';
      padded += c;
      padded += L' ';
    } else {
      padded += c;
    }
  }
  return padded;
}

}  // namespace

WordpieceTokenizer::WordpieceTokenizer(const std::string& vocab_file_path, bool to_lower)
    : _to_lower(to_lower) {
  std::ifstream file = util::openInputFile(vocab_file_path);
  std::string line;
  while (std::getline(file, line)) {
    std::wstring code_points = text::toUnicode(line);
    // Tested before stripping, so a line of nothing but white space does not stop the reading; it
    // still takes an id, which keeps later ids equal to their line numbers.
    if (code_points.empty()) {
      break;
    }
    addToken(text::strip(code_points, text::kWhitespaceCodePoints));
  }
  // Appended after the file's tokens so that their ids do not shift: three lines with neither
  // special give "[UNK]" id 3 and "[MASK]" id 4.
  for (const std::wstring& special : {kUnknownToken, kMaskToken}) {
    if (!_vocab.contains(special)) {
      addToken(special);
    }
  }
}

// Adding the tokens in list order gives each its old id again, repeated tokens included. The
// special tokens are not appended here.
WordpieceTokenizer::WordpieceTokenizer(const ar::Archive& archive) {
  for (const std::wstring& token : archive.getAs<std::vector<std::wstring>>("id_to_token")) {
    addToken(token);
  }
  _to_lower = archive.getAs<bool>("to_lower");
}

void WordpieceTokenizer::addToken(std::wstring token) {
  _longest_token = std::max(_longest_token, token.size());
  // The id is the list's size before the push, so this must come first. For "a", "b", "a" the map
  // ends with "a" at 2 while the list keeps all three slots.
  _vocab.insert_or_assign(token, _id_to_token.size());
  _id_to_token.push_back(std::move(token));
}

std::vector<uint32_t> WordpieceTokenizer::tokenize(const std::string& text) const {
  std::vector<std::wstring> words = basicTokenize(text);
  std::vector<uint32_t> ids;
  for (const Piece& piece : wordpieces(words)) {
    ids.push_back(piece.id);
  }
  return ids;
}

std::vector<std::string> WordpieceTokenizer::toStrings(const std::string& text) const {
  // Kept in a local because each piece's part views these strings until the loop ends.
  std::vector<std::wstring> words = basicTokenize(text);
  std::vector<std::string> strings;
  for (const Piece& piece : wordpieces(words)) {
    std::string utf8 = text::fromUnicode(std::wstring(piece.part));
    // A piece leaves out the continuation prefix, so it is put back here.
    strings.push_back(piece.continuation ? "##" + utf8 : std::move(utf8));
  }
  return strings;
}

std::string WordpieceTokenizer::getResponsibleWord(const std::string& /* text */,
                                                   uint32_t token) const {
  // A continuation comes back without its prefix, and the unknown id gives "[UNK]" rather than the
  // word behind it. An id outside the vocabulary throws.
  return decode({token});
}

std::vector<std::wstring> WordpieceTokenizer::basicTokenize(const std::string& text) const {
  std::wstring cleaned = text::cleanText(text::toUnicode(text::normalizeNFD(text)));
  std::vector<std::wstring> tokens;
  // Padding has to come before this split, which turns the added spaces into word boundaries.
  for (std::wstring& word : text::splitOnWhiteSpace(padCjkCharacters(cleaned))) {
    if (_to_lower) {
      word = text::lower(word);
    }
    for (std::wstring& token : text::splitOnPunctuation(word)) {
      tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

std::vector<WordpieceTokenizer::Piece> WordpieceTokenizer::wordpieces(
    const std::vector<std::wstring>& words) const {
  // Basic tokens hold no white space, so each of them is one word.
  std::vector<Piece> pieces;
  pieces.reserve(words.size());
  for (const std::wstring& word : words) {
    appendPiecesOfWord(word, pieces);
  }
  return pieces;
}

// Greedy longest match. With "play", "##ing" and a longest entry of 6, "playing" is tried as
// "playin", "playi" and "play"; the match moves start to 4, then "##ing" matches and start reaches
// 7. An empty word adds nothing.
void WordpieceTokenizer::appendPiecesOfWord(const std::wstring& word,
                                            std::vector<Piece>& pieces) const {
  const size_t first_piece = pieces.size();
  size_t start = 0;
  if (word.size() <= kMaxWordLength) {
    // Continuation candidates are looked up as prefixes of "##" and the rest
    // of the word; the buffer is reused from one piece to the next.
    std::wstring continuation;
    while (start < word.size()) {
      std::wstring_view rest = word;
      size_t prefix = 0;
      if (start > 0) {
        continuation.assign(kContinuationPrefix).append(word, start);
        rest = continuation;
        prefix = kContinuationPrefix.size();
      }
      // Candidates longer than the longest entry cannot match.
      size_t length = std::min(rest.size(), _longest_token);
      auto match = _vocab.end();
      for (; length > prefix; length--) {
        match = _vocab.find(rest.substr(0, length));
        if (match != _vocab.end()) {
          break;
        }
      }
      // No candidate matched, so match must not be read. The test is not for equality because a
      // longest entry shorter than the prefix makes length start below it.
      if (length <= prefix) {
        break;
      }
      // length counts the prefix but start counts only the word's own code points: "##ing" has
      // length 5 and covers 3. Since length exceeds prefix here, start grows and the loop ends.
      pieces.push_back({std::wstring_view(word).substr(start, length - prefix), start > 0,
                        static_cast<uint32_t>(match->second)});
      start += length - prefix;
    }
  }
  // True both for a word over the limit, where start is still 0, and for one that got stuck
  // partway. Dropping back to first_piece removes this word's partial pieces and keeps those of
  // earlier words.
  if (start < word.size()) {
    pieces.resize(first_piece);
    pieces.push_back({kUnknownToken, false, unkId()});
  }
}

// The ids of "play", "##ing", "ball" give "playing ball". A continuation in first place loses its
// prefix too, and one invalid id makes the whole call throw.
std::string WordpieceTokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::string decoded;
  for (size_t i = 0; i < ids.size(); i++) {
    std::string piece = tokenForId(ids[i]);
    bool continuation = piece.size() >= 2 && piece.starts_with("##");
    if (i > 0 && !continuation) {
      decoded += ' ';
    }
    decoded.append(piece, continuation ? 2 : 0);
  }
  return decoded;
}

std::string WordpieceTokenizer::tokenForId(uint32_t id) const {
  if (id >= _id_to_token.size()) {
    throw std::invalid_argument("Attempting to decode invalid token: " + std::to_string(id) + ".");
  }
  // Repeated tokens keep their slots, so an id whose map entry was replaced still decodes.
  return text::fromUnicode(_id_to_token[id]);
}

uint32_t WordpieceTokenizer::id(const std::string& token) const {
  auto entry = _vocab.find(text::toUnicode(text::normalizeNFD(token)));
  return entry != _vocab.end() ? static_cast<uint32_t>(entry->second) : unkId();
}

uint32_t WordpieceTokenizer::unkId() const { return specialId(kUnknownToken); }

uint32_t WordpieceTokenizer::maskId() const { return specialId(kMaskToken); }

uint32_t WordpieceTokenizer::specialId(const std::wstring& token) const {
  auto entry = _vocab.find(token);
  if (entry == _vocab.end()) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return static_cast<uint32_t>(entry->second);
}

// The map is left out because the archive constructor rebuilds it from id_to_token. The keys must
// match the ones read there.
ar::ArchivePtr WordpieceTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("wordpiece"));
  map->set("id_to_token", ar::vecWStr(_id_to_token));
  map->set("to_lower", ar::boolean(_to_lower));
  return map;
}

// load must read the fields in exactly this order. Entries follow the hash map's iteration order,
// so equal tokenizers may produce different bytes.
template <class BinaryArchive>
void WordpieceTokenizer::save(BinaryArchive& archive) const {
  archive(cereal::base_class<TextTokenizer>(this));
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_vocab.size())));
  for (const auto& [token, id] : _vocab) {
    saveCodePoints(archive, token);
    archive(id);
  }
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_id_to_token.size())));
  for (const std::wstring& token : _id_to_token) {
    saveCodePoints(archive, token);
  }
  archive(static_cast<uint8_t>(_to_lower));
}

template <class BinaryArchive>
void WordpieceTokenizer::load(BinaryArchive& archive) {
  archive(cereal::base_class<TextTokenizer>(this));
  // An entry takes at least its length and its id.
  uint64_t vocab_size = ar::loadCount(archive, 2 * sizeof(uint64_t));
  _vocab.reserve(vocab_size);
  for (uint64_t i = 0; i < vocab_size; i++) {
    std::wstring token = loadCodePoints(archive);
    uint64_t id;
    archive(id);
    // The longest length is not in the archive. Left at 0, it would make every non-empty word
    // unknown.
    _longest_token = std::max(_longest_token, token.size());
    _vocab.emplace(std::move(token), id);
  }
  _id_to_token.resize(ar::loadCount(archive, sizeof(uint64_t)));
  for (std::wstring& token : _id_to_token) {
    token = loadCodePoints(archive);
  }
  uint8_t to_lower;
  archive(to_lower);
  _to_lower = to_lower != 0;
  // Matching hands out these ids and tokenForId indexes the list with them, so each must fit: with
  // 5 tokens, id 5 is refused. The check needs both containers and so comes after them.
  for (const auto& [token, id] : _vocab) {
    if (id >= _id_to_token.size()) {
      throw std::runtime_error("Corrupt WordpieceTokenizer: token id " + std::to_string(id) +
                               " is not below the " + std::to_string(_id_to_token.size()) +
                               " tokens of the vocabulary.");
    }
  }
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::WordpieceTokenizer,
                               "kestrin::dataset::WordpieceTokenizer")
