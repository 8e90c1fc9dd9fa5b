#pragma once

#include <string>

namespace kestrin::data::ner {

// The validation pattern of the SSN preset: three digits, two and four,
// split by runs of "-", " " or ".".
extern const std::string kSsnPattern;

// Whether std::regex_match accepts the whole text for kSsnPattern, in linear
// time and constant stack: a long run of separators in one token would
// exhaust the stack of std::regex's matcher.
bool isSsnShape(const std::string& text);

}  // namespace kestrin::data::ner
