#pragma once

#include <fstream>
#include <functional>
#include <ios>
#include <string>

namespace kestrin::util {

// Opens a file for reading or throws "Unable to open input file '<path>'". A
// directory opens, and fails at its first read.
std::ifstream openInputFile(const std::string& path, std::ios::openmode mode = std::ios::in);

// Opens a file or throws "Unable to open output file '<path>'".
std::ofstream openOutputFile(const std::string& path, std::ios::openmode mode = std::ios::out);

// Replaces `path` atomically with what `write` puts into the stream: the
// bytes go to a temporary file beside it, are flushed and synced, and only
// then renamed over the target, so a full disk, a failed write or a kill
// mid-save leaves the previous file as it was. The temporary is removed on
// any failure, which throws "Unable to write <what> to '<path>'" followed by
// ": " and the system's reason when a write, sync, close or rename refused
// (or "Unable to open output file '<path>'" when nothing can be created
// there); an exception of `write`'s own passes through.
// On this platform text and binary output are the same bytes; a mode that
// reads or appends is refused.
void writeFile(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write,
               std::ios::openmode mode = std::ios::out | std::ios::binary);

}  // namespace kestrin::util
