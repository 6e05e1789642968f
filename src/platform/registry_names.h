// Key paths and key names of the file-backed registry, and how a key name becomes the name of
// its directory.
//
// A key name is stored as its directory's name, byte for byte, except:
//   '%'                 -> "%25"
//   '/'                 -> "%2F"
//   bytes 0x00..0x1F and 0x7F -> "%XX" (upper-case hexadecimal)
//   '.' as first byte   -> "%2E"
// and, on Windows, what its file names cannot hold: the characters \ : * ? " < > |, a '.' or
// ' ' at the end (Windows drops them), and the first letter of a device name (CON, NUL,
// COM1, ... alone or before a '.').
// So no key name can make a directory name that climbs out ("..") or points elsewhere ("/"), and
// no key directory starts with '.', which leaves those names to the store's own files (the
// values file, its temporary files). Decoding accepts exactly what encoding produces; any other
// directory entry is not a key and is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace maro::platform::file_registry {

// The longest key name, as on Windows; its directory name must also fit the file system's limit.
inline constexpr std::size_t kMaxKeyNameLength = 255;

std::string EncodeKeyName(std::string_view name);
// The key name behind a directory entry, or nothing when the entry is not a key's.
std::optional<std::string> DecodeKeyName(std::string_view entry);

// Splits "SOFTWARE\\sdp" into its names. The empty path is the root. Empty names (a leading,
// trailing or doubled backslash) and names too long are errors (the bare cause).
Result<std::vector<std::string>> SplitKeyPath(std::string_view path);

// Registry names compare without regard to case (ASCII letters; other bytes as they are).
bool EqualFold(std::string_view a, std::string_view b);
// Case-blind order, ties broken by the exact bytes so the order is total and stable.
bool LessFold(std::string_view a, std::string_view b);

}  // namespace maro::platform::file_registry
