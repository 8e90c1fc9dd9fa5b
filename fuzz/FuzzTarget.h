#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrin::fuzz {

// A harness body: reads the bytes as the untrusted input of one loader
// family and uses what loads (saves it again, walks it). Refusing the bytes
// with a std::exception is the expected outcome for most inputs; a crash, a
// sanitizer report or another exception type is a finding.
using Body = void (*)(std::string_view bytes);

// Registers a body under its family's name, from the harness's own file:
// `const fuzz::Registration kTarget("model", fuzzModel);`
class Registration {
 public:
  Registration(const char* name, Body body);
};

const std::map<std::string, Body>& targets();

// Runs the named body on the bytes; true when they loaded, false when they
// were refused with a std::exception.
bool runTarget(const std::string& name, std::string_view bytes);

}  // namespace kestrin::fuzz
