// The registry seam: HKEY_LOCAL_MACHINE in the 32-bit view on Windows; on Linux a file-backed
// store under a root directory (one file per key, replaced atomically, 0700/0600).
// Key paths use backslashes, as on Windows ("SOFTWARE\\sdp"). Names compare without case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace maro::platform {

enum class RegType { String, Dword, Binary };  // REG_SZ, REG_DWORD, REG_BINARY

// The type's name as Windows writes it ("REG_SZ", ...).
constexpr std::string_view TypeName(RegType type) {
  switch (type) {
    case RegType::String:
      return "REG_SZ";
    case RegType::Dword:
      return "REG_DWORD";
    case RegType::Binary:
      return "REG_BINARY";
  }
  return "unknown";
}

struct RegValue {
  std::string name;
  RegType type = RegType::String;
  std::string text;                 // String
  std::uint32_t dword = 0;          // Dword
  std::vector<std::uint8_t> bytes;  // Binary
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Missing value, or one of another type: an error ("...: value not found" / "...: wrong type").
  virtual Result<std::string> GetString(const std::string& name) const = 0;
  virtual Result<std::uint32_t> GetDword(const std::string& name) const = 0;
  virtual Result<std::vector<std::uint8_t>> GetBinary(const std::string& name) const = 0;
  virtual Result<RegValue> GetValue(const std::string& name) const = 0;
  virtual Status SetString(const std::string& name, const std::string& value) = 0;
  virtual Status SetDword(const std::string& name, std::uint32_t value) = 0;
  virtual Status SetBinary(const std::string& name, const std::vector<std::uint8_t>& value) = 0;
  virtual Status DeleteValue(const std::string& name) = 0;
  // Names of the direct subkeys and of the values, in a stable order.
  virtual Result<std::vector<std::string>> SubkeyNames() const = 0;
  virtual Result<std::vector<std::string>> ValueNames() const = 0;
};

enum class KeyAccess { Read, ReadWrite };

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key; a missing key is an error whose text says the key was not found.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path,
                                                       KeyAccess access) const = 0;
  // Opens the key, creating it and its parents if needed. restricted: only SYSTEM and
  // Administrators may use a key created here (on Linux: owner-only permissions).
  // created tells whether the key was new.
  virtual Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path, bool restricted,
                                                         bool* created = nullptr) = 0;
};

// The system registry. On Linux the store's root is MAROVENDI_REGISTRY_ROOT when set, else
// /var/lib/marovendi/registry.
Registry& SystemRegistry();
// A file-backed store rooted at dir (tests, the lab).
std::unique_ptr<Registry> OpenFileRegistry(const std::string& root_dir);

}  // namespace maro::platform
