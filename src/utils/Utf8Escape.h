#pragma once

#include <string>
#include <string_view>

namespace kestrin::util {

// The text with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, truncated, overlong or surrogate sequences,
// code points above U+10FFFF) written as "\xHH". Well-formed text comes back
// unchanged, so a message quoting file content stays readable and decodes in
// Python.
std::string escapeInvalidUtf8(std::string_view text);

// The same, and every ASCII control byte (NUL to 0x1F, and DEL) as "\xHH"
// too: for bytes of a file quoted inside a message, where a NUL would end
// the message for every reader of `what()` and other control bytes garble a
// terminal.
std::string escapeStoredText(std::string_view text);

}  // namespace kestrin::util
