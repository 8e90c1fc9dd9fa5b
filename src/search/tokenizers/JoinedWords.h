#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::search {

// The joined forms of short letter pairs such as "e-mail" -> "email": every
// match of \b([a-zA-Z]+)[.\-&+]([a-zA-Z]+)\b (ECMAScript word boundaries,
// matches found left to right without overlap) of at most 6 bytes gives its
// two letter runs without the separator. A linear scan stands in for the
// regular expression, whose standard implementation recurses per byte.
std::vector<std::string> joinedWords(std::string_view text);

}  // namespace kestrin::search
