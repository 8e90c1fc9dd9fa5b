#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The words of a text, left to right: maximal runs of the bytes that make up
// words here: ASCII letters and digits, '_', '-', '[', ']', the apostrophe,
// and each of the bytes E2, 80 and 99 of the right single quotation mark,
// each on its own. Every other byte separates words; nothing is case-folded.
std::vector<std::string> extractWords(std::string_view text);

}  // namespace kestrin
