#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::dataset {

// WordPiece over a vocabulary whose ids are positions in a list, so ids decode
// back to text. Text is normalised, cut into words and punctuation, and every
// word split greedily into the longest vocabulary pieces, continuation pieces
// carrying "##"; a word that cannot be split becomes "[UNK]".
class WordpieceTokenizer final : public TextTokenizer {
 public:
  // One token per line, the line number being its id. An empty or invalid
  // UTF-8 line ends the vocabulary; "[UNK]" and then "[MASK]" are appended
  // when absent.
  WordpieceTokenizer(const std::string& vocab_file_path, bool to_lower);

  explicit WordpieceTokenizer(const ar::Archive& archive);

  static std::shared_ptr<WordpieceTokenizer> make(const std::string& vocab_file_path,
                                                  bool to_lower = true) {
    return std::make_shared<WordpieceTokenizer>(vocab_file_path, to_lower);
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;

  // Decodes `token` alone; the text is not needed.
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;

  ar::ArchivePtr toArchive() const final;

  std::vector<std::string> toStrings(const std::string& text) const final;

  // Joins the pieces with spaces, gluing continuation pieces to the one before.
  std::string decode(const std::vector<uint32_t>& ids) const;

  std::string tokenForId(uint32_t id) const;

  // The id of the NFD form of `token` as it stands, or unkId().
  uint32_t id(const std::string& token) const;

  // The number of ids. With repeated lines in the vocabulary file this is
  // more than the number of distinct tokens, so every id is below it.
  uint32_t size() const { return static_cast<uint32_t>(_id_to_token.size()); }

  uint32_t unkId() const;
  uint32_t maskId() const;

 private:
  friend class cereal::access;

  // Heterogeneous lookup, so that candidate pieces are looked up as views
  // without building a string for each.
  struct PieceHash {
    using is_transparent = void;
    size_t operator()(std::wstring_view piece) const {
      return std::hash<std::wstring_view>{}(piece);
    }
  };
  using Vocab = std::unordered_map<std::wstring, uint64_t, PieceHash, std::equal_to<>>;

  // One piece of a word: `part` views the word's code points (or the
  // unknown token) without the "##" that a continuation carries.
  struct Piece {
    std::wstring_view part;
    bool continuation;
    uint32_t id;
  };

  // Only the target of loading.
  WordpieceTokenizer() = default;

  // Gives `token` the next id; an equal earlier token loses its entry.
  void addToken(std::wstring token);

  std::vector<std::wstring> basicTokenize(const std::string& text) const;

  // The pieces of every word in order; they view `words`.
  std::vector<Piece> wordpieces(const std::vector<std::wstring>& words) const;

  // Appends the pieces of one word, or the unknown token alone when the word
  // is too long or cannot be covered.
  void appendPiecesOfWord(const std::wstring& word, std::vector<Piece>& pieces) const;

  // Throws when a tokenizer rebuilt from an archive lacks the token.
  uint32_t specialId(const std::wstring& token) const;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  Vocab _vocab;
  std::vector<std::wstring> _id_to_token;
  bool _to_lower = true;

  // The longest entry, in code points: no longer candidate can match.
  size_t _longest_token = 0;
};

}  // namespace kestrin::dataset
