// What the file-backed registry (registry_file.cpp) needs from the system's file system: the
// parts that differ between Linux (linux/registry_store.cpp) and Windows
// (win32/registry_store.cpp). Paths are UTF-8; errors name the path and the system's cause.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace maro::platform::file_registry {

// dir and name joined with the system's separator.
std::string JoinPath(const std::string& dir, std::string_view name);
// Whether c separates the names of a path ('/'; on Windows '\\' too).
bool IsPathSeparator(char c);

// Whether the byte at position of a key name cannot stand as it is in a directory name on
// this system, beyond what every system escapes (registry_names.h).
bool SystemMustEscape(std::string_view name, std::size_t position);

// The names of the real directories directly in dir: a link is never followed, so nothing
// planted in the store can lead outside it. Any order.
Result<std::vector<std::string>> ListDirectories(const std::string& dir);

// Whether path is a directory itself (not a link to one).
bool IsDirectory(const std::string& path);

// Makes the directory dir. restricted: only the owner may list or use it (Linux: 0700; on
// Windows the directory keeps the access its parent gives). Otherwise readable by everyone
// (Linux: 0755, whatever the umask). true when it was made here, false when it existed.
Result<bool> MakeDirectory(const std::string& dir, bool restricted);

// Narrows an existing key directory and its file called values_name to owner-only use.
Status Restrict(const std::string& dir, std::string_view values_name);

// Makes a new entry in dir durable.
Status FlushDirectory(const std::string& dir);

// The whole content of path; nothing when there is no such file.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path);

// Replaces the file dir/name with content as one step: content goes to a new temporary file in
// dir (its name starts with name followed by ".tmp."), is flushed to disk and renamed over
// the file. Readers see the old file or the new one, never a mixture; a crash leaves one of
// them (and maybe a temporary file, which the store ignores). The file's access follows its
// directory.
Status ReplaceWholeFile(const std::string& dir, std::string_view name, std::string_view content);

// An exclusive lock on a key's directory, between processes too, held while it lives.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};
Result<std::unique_ptr<DirectoryLock>> LockDirectory(const std::string& dir);

}  // namespace maro::platform::file_registry
