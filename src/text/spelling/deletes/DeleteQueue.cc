#include "text/spelling/deletes/DeleteQueue.h"

#include <cstdint>

namespace kestrin {

namespace {

// Room for every delete of a 7-byte prefix at distance 3, so that the usual
// lookups never grow the buffers.
constexpr size_t kReservedStrings = 64;
constexpr size_t kReservedBytes = 512;

// FNV-1a: the strings are a few bytes long, and the set mixes the bits
// further.
constexpr uint32_t kFnvBasis = 2166136261U;
constexpr uint32_t kFnvPrime = 16777619U;

uint32_t hashStep(uint32_t hash, char byte) {
  return (hash ^ static_cast<uint8_t>(byte)) * kFnvPrime;
}

uint32_t hashOf(std::string_view text) {
  uint32_t hash = kFnvBasis;
  for (const char byte : text) {
    hash = hashStep(hash, byte);
  }
  return hash;
}

}  // namespace

DeleteQueue::DeleteQueue() : _seen(kReservedStrings, SpanHash{this}, SpanEqual{this}) {
  _bytes.reserve(kReservedBytes);
  _spans.reserve(kReservedStrings);
}

void DeleteQueue::reset(std::string_view root) {
  _root = root;
  _bytes.clear();
  _spans.clear();
  _seen.clear();
  _spans.push_back({0, root.size(), hashOf(root)});
  _seen.insert(0);
}

bool DeleteQueue::add(std::string_view text) {
  const size_t offset = _bytes.size();
  _bytes.append(text);
  return keepLast(offset, text.size(), hashOf(text));
}

bool DeleteQueue::addWithout(size_t index, size_t position) {
  const size_t length = _spans[index].length - 1;
  const size_t offset = _bytes.size();
  // Grown first: the source may lie in the buffer itself.
  _bytes.resize(offset + length);
  const char* source = (*this)[index].data();
  char* target = _bytes.data() + offset;
  uint32_t hash = kFnvBasis;
  for (size_t i = 0; i <= length; i++) {
    if (i != position) {
      *target++ = source[i];
      hash = hashStep(hash, source[i]);
    }
  }
  return keepLast(offset, length, hash);
}

std::string_view DeleteQueue::operator[](size_t index) const {
  if (index == 0) {
    return _root;
  }
  const Span& span = _spans[index];
  return {_bytes.data() + span.offset, span.length};
}

bool DeleteQueue::keepLast(size_t offset, size_t length, uint32_t hash) {
  _spans.push_back({offset, length, hash});
  if (_seen.insert(static_cast<uint32_t>(_spans.size() - 1)).second) {
    return true;
  }
  _spans.pop_back();
  _bytes.resize(offset);
  return false;
}

}  // namespace kestrin
