#pragma once

#include <string>
#include <vector>

#include "ner/rules/TextSpan.h"

namespace kestrin::data::ner {

// The matches of the e-mail expression
//   \b((([S\w])|([S\w][S\.\w]{0,}[S\w]))[@]\w+([-.]\w+)*\.\w+([-.]\w+)*)\b
// (S the specials !#$%&'*+-/=?^_`{|}~), exactly as std::regex_iterator finds
// them, in linear time and constant stack: std::regex recurses once per
// matched byte and overflows a worker thread's stack on long sentences.
std::vector<TextSpan> findEmailMatches(const std::string& text);

}  // namespace kestrin::data::ner
