// Where the running program lives, for Linux. Paths are cleaned lexically, the way Go's
// filepath.Clean does: repeated slashes collapse, "." goes, ".." removes the element before it
// (and stays at the root), no trailing slash; symlinks are never looked at.
#include "platform/program.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

using linux_impl::LastErrorText;

std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

Result<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      const std::string dir(buffer.data());
      // Linux marks a directory outside the process's root this way; it is no usable path.
      if (dir.empty() || dir.front() != '/') return Fail("current directory is unreachable");
      return dir;
    }
    if (errno != ERANGE) return Fail("current directory: " + LastErrorText());
    buffer.resize(buffer.size() * 2);
  }
  return Fail("current directory: path too long");
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::vector<char> buffer(256);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return Fail("executable path: " + LastErrorText());
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: try again with room to spare
  }
  return Fail("executable path: path too long");
}

Result<std::string> MakeAbsolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return CleanAbsolute(dir);
  const auto cwd = CurrentDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  return CleanAbsolute(*cwd + "/" + dir);
}

char PathSeparator() { return '/'; }

}  // namespace maro::platform
