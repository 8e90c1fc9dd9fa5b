#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kestrin::testing {

// A file of the fuzzing regression corpus (fuzz/corpus/<harness>/<name>)
// without the first `framing` bytes, by which the harness picks a form.
inline std::string corpusFile(const std::string& harness, const std::string& name,
                              size_t framing = 0) {
  std::ifstream input(std::string(KESTRIN_FUZZ_CORPUS_DIR) + "/" + harness + "/" + name,
                      std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(input), {});
  return bytes.substr(std::min(framing, bytes.size()));
}

}  // namespace kestrin::testing
