/*
 * Tests whole tokens for an English month name by set lookup, or for a numeric date by one pass
 * over the bytes. The token is compared as given, so "Jan" is no month.
 */
#include "ner/features/DateShapes.h"

#include <array>
#include <string_view>
#include <unordered_set>

#include "utils/Ascii.h"

namespace kestrin::data::ner {

namespace {

bool isDateSeparator(char c) { return std::string_view("-/.:|").find(c) != std::string_view::npos; }

}  // namespace

bool isMonthName(const std::string& token) {
  static const std::unordered_set<std::string> months = {
      "jan",  "feb",  "mar",    "apr",       "may",     "jun",      "jul",     "aug",
      "sep",  "oct",  "nov",    "dec",       "january", "february", "march",   "april",
      "june", "july", "august", "september", "october", "november", "december"};
  return months.contains(token);
}

bool isDateShape(const std::string& token) {
  // Three digit runs joined by single separators; digits and separators
  // never overlap, so the split is unique.
  std::array<size_t, 3> runs{};
  // Index of the digit run being counted; it moves on only past a non-empty run and stops at 2, so
  // it stays inside the array.
  size_t run = 0;
  for (size_t i = 0; i < token.size(); i++) {
    if (ascii::isDigit(token[i])) {
      runs[run]++;
    } else if (isDateSeparator(token[i]) && run < 2 && runs[run] > 0) {
      run++;
    } else {
      return false;
    }
  }
  if (run != 2 || runs[2] == 0) {
    return false;
  }
  const auto between = [](size_t value, size_t low, size_t high) {
    return value >= low && value <= high;
  };
  // "1/2/2024" gives runs 1, 1, 4 and "2024-01-02" gives 4, 2, 2; the separators may differ.
  const bool day_first = between(runs[0], 1, 2) && between(runs[1], 1, 2) && between(runs[2], 2, 4);
  const bool year_first = runs[0] == 4 && runs[1] == 2 && runs[2] == 2;
  return day_first || year_first;
}

}  // namespace kestrin::data::ner
