/*
 * Compares the two versions as text and yields either nothing or the error message.
 */
#include "utils/versions/InterpreterCompatibility.h"

#include "utils/Ascii.h"

namespace kestrin {

std::optional<std::string> interpreterVersionMismatch(std::string_view built_for,
                                                      std::string_view interpreter_version) {
  // substr clamps its length, so an interpreter version shorter than `built_for` simply compares
  // unequal.
  bool same_prefix = interpreter_version.substr(0, built_for.size()) == built_for;
  // The size test must come first to keep the index in range.
  bool followed_by_digit = interpreter_version.size() > built_for.size() &&
                           ascii::isDigit(interpreter_version[built_for.size()]);
  if (same_prefix && !followed_by_digit) {
    return std::nullopt;
  }
  return "Python version mismatch: module was compiled for Python " + std::string(built_for) +
         ", but the interpreter version is incompatible: " + std::string(interpreter_version) + ".";
}

}  // namespace kestrin
