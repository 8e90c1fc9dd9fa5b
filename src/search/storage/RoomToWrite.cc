#include "search/storage/RoomToWrite.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kestrin::search::storage {

namespace fs = std::filesystem;

namespace {

// Room beyond the folder's own files: a new log with its first records, the
// table of a flush at close, CURRENT and the probe itself.
constexpr uintmax_t kReserveBytes = 1 << 20;
constexpr size_t kProbeBytes = 4096;

// The bytes the open may write anew: about the logs (replayed into a table),
// the MANIFEST and the OPTIONS file again, and the reserve.
uintmax_t bytesNeeded(const fs::path& folder) {
  uintmax_t needed = kReserveBytes;
  uintmax_t largest_options = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".log") || name.starts_with("MANIFEST-")) {
      needed += entry.file_size();
    } else if (name.starts_with("OPTIONS-")) {
      largest_options = std::max(largest_options, entry.file_size());
    }
  }
  return needed + largest_options;
}

rocksdb::Status errnoStatus(const std::string& context, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    return rocksdb::Status::NoSpace(context, std::strerror(error));
  }
  return rocksdb::Status::IOError(context, std::strerror(error));
}

// Writes, syncs and removes a small file, which a read-only or failing disk
// refuses even with free space left.
rocksdb::Status probeWrite(const fs::path& folder) {
  static std::atomic<uint64_t> counter = 0;
  const fs::path probe =
      folder / (".write-probe-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  const std::string context = "While writing " + probe.string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errnoStatus(context, errno);
  }
  std::vector<char> bytes(kProbeBytes, '\0');
  int error = 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    error = errno == 0 ? ENOSPC : errno;
  } else if (::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return error == 0 ? rocksdb::Status::OK() : errnoStatus(context, error);
}

}  // namespace

rocksdb::Status checkRoomToWrite(const std::string& path) {
  std::error_code error;
  const uintmax_t needed = bytesNeeded(path);
  const fs::space_info space = fs::space(path, error);
  if (error) {
    return errnoStatus("While checking the free space of " + path, error.value());
  }
  if (space.available < needed) {
    return rocksdb::Status::NoSpace(
        "While opening " + path + " for writing",
        std::to_string(needed) + " bytes needed, " + std::to_string(space.available) + " free");
  }
  return probeWrite(path);
}

}  // namespace kestrin::search::storage
