#include "ner/rules/EmailScanner.h"

#include <optional>
#include <string_view>

#include "utils/Ascii.h"

namespace kestrin::data::ner {

namespace {

constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";

bool isWord(char c) { return ascii::isAlnum(c) || c == '_'; }

// A byte the local part may begin and end with.
bool isLocalEdge(char c) { return isWord(c) || kSpecials.find(c) != std::string_view::npos; }

bool isLocalInner(char c) { return isLocalEdge(c) || c == '.'; }

class EmailFinder {
 public:
  explicit EmailFinder(const std::string& text) : _text(text), _size(text.size()) {}

  std::vector<TextSpan> all() {
    std::vector<TextSpan> matches;
    size_t p = 0;
    while (p < _size) {
      if (const auto end = matchAt(p)) {
        matches.push_back({p, *end - p});
        p = *end;
      } else {
        p++;
      }
    }
    return matches;
  }

 private:
  bool wordAt(size_t i) const { return i < _size && isWord(_text[i]); }

  bool boundaryAt(size_t p) const { return (p > 0 && isWord(_text[p - 1])) != wordAt(p); }

  // The end of the match starting at p. The greedy local part can only end
  // right before the first byte after p that no local part holds, and that
  // byte must be the "@"; the domain's word runs are always taken whole.
  std::optional<size_t> matchAt(size_t p) {
    if (!boundaryAt(p) || !isLocalEdge(_text[p])) {
      return std::nullopt;
    }
    if (p + 1 > _local_end) {
      _local_end = p + 1;
      while (_local_end < _size && isLocalInner(_text[_local_end])) {
        _local_end++;
      }
    }
    const size_t at = _local_end;
    if (at >= _size || _text[at] != '@' || !isLocalEdge(_text[at - 1])) {
      return std::nullopt;
    }
    if (_domain_at != at) {
      _domain_at = at;
      _domain_end = domainEnd(at + 1);
    }
    return _domain_end;
  }

  // Word runs joined by single "-" or "."; at least one "." must join two
  // of them. The match always ends after the last run of the chain.
  std::optional<size_t> domainEnd(size_t start) const {
    if (!wordAt(start)) {
      return std::nullopt;
    }
    size_t end = wordRunEnd(start);
    bool joined_by_dot = false;
    while (end + 1 < _size && (_text[end] == '-' || _text[end] == '.') && wordAt(end + 1)) {
      joined_by_dot = joined_by_dot || _text[end] == '.';
      end = wordRunEnd(end + 1);
    }
    if (!joined_by_dot) {
      return std::nullopt;
    }
    return end;
  }

  size_t wordRunEnd(size_t i) const {
    while (wordAt(i)) {
      i++;
    }
    return i;
  }

  const std::string& _text;
  size_t _size;
  // The first byte from the last examined start on that no local part
  // holds; it only grows, so the scan stays linear.
  size_t _local_end = 0;
  // The last "@" whose domain was measured, and that domain's match end.
  size_t _domain_at = std::string::npos;
  std::optional<size_t> _domain_end;
};

}  // namespace

std::vector<TextSpan> findEmailMatches(const std::string& text) { return EmailFinder(text).all(); }

}  // namespace kestrin::data::ner
