/*
 * Writes bytes to append-only files and to standard output and error through plain descriptors.
 * The DescriptorFile from OpenAppendFile owns and closes its descriptor, while the standard
 * streams are wrapped unowned and stay open.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace maro::platform {
namespace {

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

class DescriptorFile final : public AppendFile {
 public:
  // owned decides whether the destructor closes fd.
  DescriptorFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorFile() override {
    if (owned_) ::close(fd_);
  }
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;

  // write may take only part of the data, so the view is trimmed by each count and the rest is
  // retried; EINTR retries too.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return Fail("write: " + ErrnoText(errno));
      }
      // Zero bytes written with data left would loop forever.
      if (written == 0) return Fail("write: nothing written");
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, unsigned mode) {
  int fd = -1;
  do {
    // mode applies only when the file is created.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  return std::make_unique<DescriptorFile>(fd, true);
}

std::unique_ptr<AppendFile> StandardOutput() {
  return std::make_unique<DescriptorFile>(STDOUT_FILENO, false);
}

std::unique_ptr<AppendFile> StandardError() {
  return std::make_unique<DescriptorFile>(STDERR_FILENO, false);
}

}  // namespace maro::platform
