#pragma once

#include <fstream>
#include <functional>
#include <ios>
#include <string>

namespace kestrin::util {

// Opens a file or throws "Unable to open input file '<path>'".
std::ifstream openInputFile(const std::string& path, std::ios::openmode mode = std::ios::in);

// Opens a file or throws "Unable to open output file '<path>'".
std::ofstream openOutputFile(const std::string& path, std::ios::openmode mode = std::ios::out);

// Opens `path` (binary unless `mode` says otherwise), lets `write` fill it and
// closes it, so that a full disk surfaces here: any failure throws
// "Unable to write <what> to '<path>'".
void writeFile(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write,
               std::ios::openmode mode = std::ios::out | std::ios::binary);

}  // namespace kestrin::util
