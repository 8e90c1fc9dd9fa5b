#include "archive/BinaryArchives.h"

#include "dataset/blocks/history/QuantityHistoryTracker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

namespace {

// Every row's history is that many sums, however few its key has: checked
// for the shortest key, as whatever key a row has is not known yet.
uint32_t checkedHistoryLength(uint32_t history_length) {
  util::checkedArrayBytes({QuantityHistoryTracker::historyBytes(history_length, 0)}, 1,
                          "history_length");
  return history_length;
}

// Room for "_" and any int64 in decimal.
constexpr size_t kWindowSuffixChars = 21;

}  // namespace

uint32_t secondsPerPeriod(TrackingGranularity granularity) {
  switch (granularity) {
    case TrackingGranularity::Daily:
      return 86400;
    case TrackingGranularity::Weekly:
      return 604800;
    case TrackingGranularity::Biweekly:
      return 1209600;
    case TrackingGranularity::Monthly:
      return 2592000;
  }
  throw std::invalid_argument("Invalid quanitity tracking granularity.");
}

QuantityHistoryTracker::QuantityHistoryTracker(uint32_t lookahead, uint32_t history_length,
                                               TrackingGranularity granularity,
                                               uint32_t sketch_rows, uint64_t sketch_range)
    : _granularity(granularity),
      _granularity_seconds(secondsPerPeriod(granularity)),
      _lookahead(lookahead),
      _history_length(checkedHistoryLength(history_length)),
      _window_start(std::numeric_limits<int64_t>::min()),
      _current(sketch_rows, sketch_range),
      _previous(sketch_rows, sketch_range) {}

void QuantityHistoryTracker::increment(const std::string& key, int64_t timestamp, float value) {
  _current.add(entryKey(key, windowOf(timestamp)), value);
}

int64_t QuantityHistoryTracker::firstWindow(int64_t timestamp) const {
  // Counted in 64 bits, but still 2^32 - 1 windows for an empty history, as
  // saved models expect.
  const uint64_t windows = windowSpan();
  const uint64_t windows_back = windows == 0 ? std::numeric_limits<uint32_t>::max() : windows - 1;
  return timestamp - (timestamp % _granularity_seconds +
                      int64_t{_granularity_seconds} * static_cast<int64_t>(windows_back));
}

uint64_t QuantityHistoryTracker::historyBytes(uint32_t history_length, size_t key_length) {
  // One entry text at a time, reserved for key_length + kWindowSuffixChars
  // characters; a string's first allocation takes at least twice the room it
  // keeps inline.
  const uint64_t entry_chars = uint64_t{key_length} + kWindowSuffixChars;
  const uint64_t inline_chars = std::string().capacity();
  const uint64_t entry_bytes =
      entry_chars > inline_chars ? std::max(entry_chars, 2 * inline_chars) + 1 : 0;
  return uint64_t{history_length} * sizeof(float) + entry_bytes;
}

std::string QuantityHistoryTracker::entryKey(const std::string& key, int64_t window) {
  std::array<char, kWindowSuffixChars> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), window).ptr;
  std::string entry;
  entry.reserve(key.size() + kWindowSuffixChars);
  entry += key;
  entry += '_';
  entry.append(digits.data(), end);
  return entry;
}

std::vector<float> QuantityHistoryTracker::history(const std::string& key,
                                                   int64_t timestamp) const {
  const int64_t first = firstWindow(timestamp);
  std::vector<float> sums;
  sums.reserve(_history_length);
  for (uint32_t i = 0; i < _history_length; i++) {
    const std::string entry = entryKey(key, first + int64_t{i} * _granularity_seconds);
    sums.push_back(_previous.estimate(entry) + _current.estimate(entry));
  }
  return sums;
}

void QuantityHistoryTracker::rollWindow(int64_t timestamp) {
  if (_window_start > timestamp) {
    _window_start = timestamp;
    return;
  }
  const int64_t span = int64_t{_granularity_seconds} * static_cast<int64_t>(windowSpan());
  // Subtracted from the timestamp, which dates keep far from the int64
  // limits, rather than added to a start that may be the smallest int64.
  if (timestamp - span < _window_start) {
    return;
  }
  std::swap(_current, _previous);
  _current.clear();
  _window_start = timestamp;
}

template <class Archive>
void QuantityHistoryTracker::save(Archive& archive) const {
  archive(_granularity, _granularity_seconds, _lookahead, _history_length, _window_start, _current,
          _previous);
}

template <class Archive>
void QuantityHistoryTracker::load(Archive& archive) {
  archive(_granularity, _granularity_seconds, _lookahead, _history_length, _window_start, _current,
          _previous);
  if (static_cast<uint32_t>(_granularity) > 3 ||
      _granularity_seconds != secondsPerPeriod(_granularity)) {
    throw std::invalid_argument("Corrupt archive: a quantity tracker's granularity " +
                                std::to_string(static_cast<uint32_t>(_granularity)) +
                                " does not have windows of " +
                                std::to_string(_granularity_seconds) + " seconds.");
  }
  checkedHistoryLength(_history_length);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(QuantityHistoryTracker)

}  // namespace kestrin::dataset
