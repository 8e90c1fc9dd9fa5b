#include "utils/SafeFileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <streambuf>
#include <system_error>

namespace kestrin::util {

namespace {

// An output buffer over a file descriptor, so the bytes can be synced to the
// disk before the file takes the target's place.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : _fd(fd) {
    setp(_buffer.data(), _buffer.data() + _buffer.size());
  }

  // Writes what is buffered; false once any write has failed.
  bool flush() {
    const char* next = pbase();
    while (_error == 0 && next < pptr()) {
      ssize_t written = ::write(_fd, next, static_cast<size_t>(pptr() - next));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        _error = written < 0 ? errno : EIO;
        break;
      }
      next += written;
    }
    setp(_buffer.data(), _buffer.data() + _buffer.size());
    return _error == 0;
  }

  // The errno of the write that failed; 0 while none has.
  int error() const { return _error; }

 protected:
  int_type overflow(int_type next) override {
    if (!flush()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(next, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(next);
      pbump(1);
    }
    return traits_type::not_eof(next);
  }

  int sync() override { return flush() ? 0 : -1; }

 private:
  int _fd;
  int _error = 0;
  std::array<char, 1 << 16> _buffer;
};

// A name beside the target that no other writer, in this process or
// another, picks at the same time; opened exclusively, so an existing file of
// that name is never reused.
std::string temporaryPathFor(const std::string& path) {
  static std::atomic<uint64_t> counter = 0;
  std::filesystem::path target(path);
  std::string name = "." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++);
  return (target.parent_path() / name).string();
}

// Syncs the directory so that the rename itself survives a crash; a file
// system that cannot sync directories is no reason to fail the save.
void syncDirectoryOf(const std::string& path) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// What refuses a save: the errno of the step that failed, or -1 when the
// stream failed with no system error (the writer failed it itself).
constexpr int kNoSystemError = -1;

// Fills the descriptor through `write`, syncs it when asked and closes it;
// 0 when every step succeeded, else the failure as above. The descriptor is
// closed whatever happens. Once the file has refused bytes, whatever the
// writer throws (cereal's short-write error) is that refusal, not an error of
// the writer's own, which passes through.
int writeAndClose(int fd, const std::function<void(std::ostream&)>& write, bool sync) {
  int failure = 0;
  try {
    DescriptorBuffer buffer(fd);
    std::ostream output(&buffer);
    try {
      write(output);
    } catch (...) {
      if (buffer.error() == 0) {
        throw;
      }
    }
    if (!buffer.flush()) {
      failure = buffer.error();
    } else if (!output.good()) {
      failure = kNoSystemError;
    } else if (sync && ::fsync(fd) != 0) {
      failure = errno;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  return failure;
}

// A symbolic link is kept: the file it leads to is the one replaced.
std::string resolvedTarget(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    auto resolved = std::filesystem::canonical(path, error);
    if (!error) {
      return resolved.string();
    }
  }
  return path;
}

}  // namespace

std::ifstream openInputFile(const std::string& path, std::ios::openmode mode) {
  // A directory opens clean and fails at its first read.
  std::ifstream stream(path, mode | std::ios::in);
  if (!stream.is_open() || !stream.good()) {
    throw std::runtime_error("Unable to open input file '" + path + "'");
  }
  return stream;
}

std::ofstream openOutputFile(const std::string& path, std::ios::openmode mode) {
  std::ofstream stream(path, mode);
  if (!stream.is_open() || stream.fail()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return stream;
}

void writeFile(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write, std::ios::openmode mode) {
  if (mode & (std::ios::in | std::ios::app | std::ios::ate)) {
    throw std::invalid_argument("writeFile replaces a whole file: it neither reads nor appends.");
  }
  auto refuse = [&](int failure) {
    std::string message = "Unable to write " + what + " to '" + path + "'";
    if (failure != kNoSystemError) {
      message += ": " + std::error_code(failure, std::system_category()).message();
    }
    throw std::runtime_error(message);
  };
  const std::string target = resolvedTarget(path);
  struct stat status;
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // A device or pipe holds no previous content to keep, and must never be
    // renamed over.
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("Unable to open output file '" + path + "'");
    }
    if (int failure = writeAndClose(fd, write, /* sync= */ false)) {
      refuse(failure);
    }
    return;
  }

  const std::string temporary = temporaryPathFor(target);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  int failure = 0;
  try {
    failure = writeAndClose(fd, write, /* sync= */ true);
  } catch (...) {
    std::remove(temporary.c_str());
    throw;
  }
  if (failure == 0 && std::rename(temporary.c_str(), target.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    std::remove(temporary.c_str());
    refuse(failure);
  }
  syncDirectoryOf(target);
}

}  // namespace kestrin::util
