#pragma once

#include <fstream>
#include <ios>
#include <string>

namespace kestrin::util {

// Opens a file or throws "Unable to open input file '<path>'".
std::ifstream openInputFile(const std::string& path,
                            std::ios::openmode mode = std::ios::in);

// Opens a file or throws "Unable to open output file '<path>'".
std::ofstream openOutputFile(const std::string& path,
                             std::ios::openmode mode = std::ios::out);

}  // namespace kestrin::util
