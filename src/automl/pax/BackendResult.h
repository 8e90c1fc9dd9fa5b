#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/History.h"

// What the backends return to Python, kept native so that the core library
// links no interpreter: the Python surface converts each kind in one place.
// A `single` result is one row's value itself rather than a list of one.
namespace kestrin::automl::pax {

// Predicted class ids: a Python int when single, else a uint32 array.
struct ClassIds {
  std::vector<uint32_t> ids;
  bool single = false;
};

// Output or embedding activations, rows by width in row-major order (one
// dimension when single and there is one row). With ids, the pair (ids,
// values) of equal shape: a sparse output's active neurons, or each row's
// k best neurons, best first.
struct Activations {
  uint32_t rows = 0;
  uint32_t width = 0;
  std::vector<float> values;
  std::optional<std::vector<uint32_t>> ids;
  bool single = false;
};

// Real values: a Python float when single, else a float32 array.
struct Floats {
  std::vector<float> values;
  bool single = false;
};

// Texts: a Python str when single, else a list of str.
struct Texts {
  std::vector<std::string> values;
  bool single = false;
};

// Per sentence, per token, its (tag, score) candidates best first.
struct TokenTags {
  std::vector<std::vector<std::vector<std::pair<std::string, float>>>> sentences;
  bool single = false;
};

// One recognised entity of a sentence, as the dictionary {"BeginOffset",
// "EndOffset", "Score", "Type"}.
struct EntitySpan {
  uint64_t begin_offset = 0;
  uint64_t end_offset = 0;
  float score = 0;
  std::string type;
};

// Per sentence, its entities in token order.
struct EntitySpans {
  std::vector<std::vector<EntitySpan>> sentences;
  bool single = false;
};

// Per row, texts best first with their scores: the tuple (texts per row,
// scores per row).
struct ScoredTexts {
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<float>> scores;
};

// Per row, (label id, score) pairs best first: a list of (int, float) tuples
// when single, else a list of such lists.
struct ScoredIds {
  std::vector<std::vector<std::pair<uint32_t, double>>> rows;
  bool single = false;
};

// Per row, ids best first (a MACH output's buckets): a list of int when
// single, else a list of such lists.
struct IdLists {
  std::vector<std::vector<uint32_t>> rows;
  bool single = false;
};

// One count per entry: a list of int.
struct Counts {
  std::vector<uint32_t> values;
};

// Every kind of result; `std::monostate` is None, `vorn::History` a dict of
// float lists.
using BackendResult =
    std::variant<std::monostate, vorn::History, ClassIds, Activations, Floats, Texts, TokenTags,
                 EntitySpans, ScoredTexts, ScoredIds, IdLists, Counts>;

}  // namespace kestrin::automl::pax
