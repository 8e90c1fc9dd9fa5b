#include "dataset/Timestamp.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace kestrin::dataset {

namespace {

// Days of a common year before each month.
constexpr int64_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Whether the format holds one of the conversions (after '%' and an optional
// E or O modifier).
bool hasConversion(const std::string& format, std::string_view conversions) {
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') {
      continue;
    }
    size_t next = i + 1;
    if ((format[next] == 'E' || format[next] == 'O') && next + 1 < format.size()) {
      next++;
    }
    if (conversions.find(format[next]) != std::string_view::npos) {
      return true;
    }
    i = next;
  }
  return false;
}

}  // namespace

std::tm parseTimestamp(std::string_view text, const std::string& format) {
  std::tm calendar{};
  // libstdc++ stops without an error when the text runs out before the
  // format does; a trailing byte that no conversion accepts makes it report
  // the missing fields.
  std::string terminated(text);
  terminated.push_back('\0');
  std::istringstream input(std::move(terminated));
  input.imbue(std::locale::classic());
  input >> std::get_time(&calendar, format.c_str());
  if (input.fail()) {
    throw std::invalid_argument("Failed to parse the string '" + std::string(text) +
                                "'. Expected a timestamp string in the '" + format + "' format.");
  }
  // libstdc++ derives the day of the week and of the year from a full date;
  // only the fields the format names are set.
  if (!hasConversion(format, "aAuw")) {
    calendar.tm_wday = 0;
  }
  if (!hasConversion(format, "j")) {
    calendar.tm_yday = 0;
  }
  return calendar;
}

int64_t dayOfYear(const std::tm& calendar) {
  const int64_t leap_day = (calendar.tm_year & 3) == 0 && calendar.tm_mon >= 2 ? 1 : 0;
  return kDaysBeforeMonth[calendar.tm_mon] + calendar.tm_mday - 1 + leap_day;
}

int64_t daysSinceEpoch(const std::tm& calendar) {
  const int64_t year = calendar.tm_year;
  // Leap days of the whole years since 1970, rounded toward minus infinity.
  const auto leap_days = static_cast<int64_t>(std::floor(static_cast<double>(year - 69) * 0.25));
  return (year - 70) * 365 + leap_days + dayOfYear(calendar);
}

}  // namespace kestrin::dataset
