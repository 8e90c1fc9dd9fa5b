#pragma once

#include <string>

// Whole-token tests that accept exactly the strings std::regex_match accepts
// for the month and date expressions of the feature hints, without
// std::regex's recursion per byte on long tokens.
namespace kestrin::data::ner {

// (^(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec|january|february|march|
// april|may|june|july|august|september|october|november|december))
bool isMonthName(const std::string& token);

// (\d{1,2}[-/.:|]\d{1,2}[-/.:|]\d{2,4})|(\d{4}[-/.:|]\d{2}[-/.:|]\d{2})
bool isDateShape(const std::string& token);

}  // namespace kestrin::data::ner
