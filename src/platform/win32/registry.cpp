// The registry on Windows: HKEY_LOCAL_MACHINE, always in the 32-bit view (KEY_WOW64_32KEY), so
// a 64-bit build reads and writes the same keys as the 32-bit program. Names and texts go to
// the system as UTF-16 and come back as UTF-8 (a lone surrogate becomes U+FFFD).
//
// A key created restricted gets a protected DACL (nothing inherited from its parent) granting
// full access to the local system account and the Administrators group only; subkeys inherit
// it. Asking for a restricted key that exists already narrows it the same way (its own DACL is
// replaced; its values stay), so the identity key is private however it came to be. The parents made on the way keep the default security.
#include "platform/registry.h"

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::ErrorText;
using win32_impl::HasNul;
using win32_impl::Narrow;
using win32_impl::Wide;

// Registry limits: key names up to 255 characters, value names up to 16383.
constexpr DWORD kMaxKeyName = 256;
constexpr DWORD kMaxValueName = 16384;
// A value larger than this is not one of ours; reading it is refused rather than attempted.
constexpr DWORD kMaxValueBytes = 16 * 1024 * 1024;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LessFold(const std::string& a, const std::string& b) {
  const bool less =
      std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(Fold(x)) < static_cast<unsigned char>(Fold(y));
      });
  if (less) return true;
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
        return static_cast<unsigned char>(Fold(x)) < static_cast<unsigned char>(Fold(y));
      })) {
    return false;
  }
  return a < b;
}

std::string KeyContext(const std::string& path) {
  return "registry key " + (path.empty() ? std::string("HKEY_LOCAL_MACHINE") : path);
}

// Checks a key path: backslash-separated names, none empty, none too long.
Status CheckPath(const std::string& path) {
  if (path.empty()) return {};
  if (HasNul(path)) return Fail("invalid key path (NUL character)");
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('\\', pos), path.size());
    const std::size_t length = end - pos;
    if (length == 0) return Fail("invalid key path (empty key name)");
    if (Wide(std::string_view(path).substr(pos, length)).size() >= kMaxKeyName) {
      return Fail("key name too long");
    }
    if (end == path.size()) return {};
    pos = end + 1;
  }
}

class KeyHandle {
 public:
  explicit KeyHandle(HKEY key) : key_(key) {}
  ~KeyHandle() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// Frees what the security functions allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The security descriptor of a restricted key: a protected DACL with full access for SYSTEM and
// Administrators, inherited by subkeys. sd points into the object, which must outlive its use.
class RestrictedSecurity {
 public:
  Status Build() {
    DWORD size = sizeof system_sid_;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid_, &size)) {
      return Fail("SYSTEM account: " + win32_impl::LastErrorText());
    }
    size = sizeof admins_sid_;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid_, &size)) {
      return Fail("Administrators group: " + win32_impl::LastErrorText());
    }
    EXPLICIT_ACCESSW entries[2];
    std::memset(entries, 0, sizeof entries);
    void* const sids[2] = {system_sid_, admins_sid_};
    for (int i = 0; i < 2; ++i) {
      entries[i].grfAccessPermissions = KEY_ALL_ACCESS;
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    const DWORD error = ::SetEntriesInAclW(2, entries, nullptr, &acl);
    if (error != ERROR_SUCCESS) return Fail("access list: " + ErrorText(error));
    acl_.reset(acl);
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return Fail("security descriptor: " + win32_impl::LastErrorText());
    }
    return {};
  }

  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }

 private:
  alignas(void*) unsigned char system_sid_[SECURITY_MAX_SID_SIZE];
  alignas(void*) unsigned char admins_sid_[SECURITY_MAX_SID_SIZE];
  std::unique_ptr<ACL, LocalFreer> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

class Win32Key final : public RegistryKey {
 public:
  Win32Key(HKEY key, std::string path, KeyAccess access)
      : key_(key), path_(std::move(path)), access_(access) {}

  Result<std::string> GetString(const std::string& name) const override {
    auto value = GetTyped(name, RegType::String);
    if (!value) return std::unexpected(value.error());
    return std::move(value->text);
  }

  Result<std::uint32_t> GetDword(const std::string& name) const override {
    const auto value = GetTyped(name, RegType::Dword);
    if (!value) return std::unexpected(value.error());
    return value->dword;
  }

  Result<std::vector<std::uint8_t>> GetBinary(const std::string& name) const override {
    auto value = GetTyped(name, RegType::Binary);
    if (!value) return std::unexpected(value.error());
    return std::move(value->bytes);
  }

  Result<RegValue> GetValue(const std::string& name) const override {
    if (HasNul(name)) return Fail(Context() + ": " + name + ": value not found");
    const std::wstring wide_name = Wide(name);
    std::vector<BYTE> data(256);
    DWORD type = 0;
    LSTATUS status = ERROR_MORE_DATA;
    // The value may grow between the calls; a few rounds settle it.
    for (int attempt = 0; attempt < 8 && status == ERROR_MORE_DATA; ++attempt) {
      DWORD size = static_cast<DWORD>(data.size());
      status = ::RegQueryValueExW(key_.get(), wide_name.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_SUCCESS) {
        data.resize(size);
      } else if (status == ERROR_MORE_DATA) {
        if (size > kMaxValueBytes) return Fail(Context() + ": " + name + ": value too large");
        data.resize(std::max<std::size_t>(size, data.size() * 2));
      }
    }
    if (status == ERROR_FILE_NOT_FOUND) return Fail(Context() + ": " + name + ": value not found");
    if (status != ERROR_SUCCESS) {
      return Fail(Context() + ": " + name + ": " + ErrorText(static_cast<DWORD>(status)));
    }
    RegValue value;
    value.name = name;
    switch (type) {
      case REG_SZ: {
        value.type = RegType::String;
        std::wstring text(data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
        // Stored with its terminating NUL as a rule, but not always: take the text up to it.
        const auto end = text.find(L'\0');
        if (end != std::wstring::npos) text.resize(end);
        value.text = Narrow(text);
        break;
      }
      case REG_DWORD:
        if (data.size() != sizeof(std::uint32_t)) {
          return Fail(Context() + ": " + name + ": REG_DWORD of " + std::to_string(data.size()) +
                      " bytes");
        }
        value.type = RegType::Dword;
        std::memcpy(&value.dword, data.data(), sizeof value.dword);  // little-endian, as stored
        break;
      case REG_BINARY:
        value.type = RegType::Binary;
        value.bytes.assign(data.begin(), data.end());
        break;
      default:
        return Fail(Context() + ": " + name + ": unsupported type " + std::to_string(type) +
                    ": wrong type");
    }
    return value;
  }

  Status SetString(const std::string& name, const std::string& value) override {
    if (HasNul(value)) {
      return Fail(Context() + ": " + name + ": text contains a NUL character");
    }
    const std::wstring text = Wide(value);
    return Set(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  Status SetDword(const std::string& name, std::uint32_t value) override {
    return Set(name, REG_DWORD, &value, sizeof value);
  }

  Status SetBinary(const std::string& name, const std::vector<std::uint8_t>& value) override {
    return Set(name, REG_BINARY, value.data(), value.size());
  }

  Status DeleteValue(const std::string& name) override {
    if (access_ != KeyAccess::ReadWrite) {
      return Fail(Context() + ": access denied (opened for reading)");
    }
    if (HasNul(name)) return Fail(Context() + ": " + name + ": value not found");
    const LSTATUS status = ::RegDeleteValueW(key_.get(), Wide(name).c_str());
    if (status == ERROR_FILE_NOT_FOUND) return Fail(Context() + ": " + name + ": value not found");
    if (status != ERROR_SUCCESS) {
      return Fail(Context() + ": " + name + ": " + ErrorText(static_cast<DWORD>(status)));
    }
    return {};
  }

  Result<std::vector<std::string>> SubkeyNames() const override {
    std::vector<std::string> names;
    std::vector<wchar_t> buffer(kMaxKeyName + 1);
    for (DWORD index = 0;; ++index) {
      DWORD length = static_cast<DWORD>(buffer.size());
      const LSTATUS status = ::RegEnumKeyExW(key_.get(), index, buffer.data(), &length, nullptr,
                                             nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) {
        return Fail(Context() + ": list subkeys: " + ErrorText(static_cast<DWORD>(status)));
      }
      names.push_back(Narrow(std::wstring_view(buffer.data(), length)));
    }
    std::sort(names.begin(), names.end(), LessFold);
    return names;
  }

  Result<std::vector<std::string>> ValueNames() const override {
    std::vector<std::string> names;
    std::vector<wchar_t> buffer(kMaxValueName + 1);
    for (DWORD index = 0;; ++index) {
      DWORD length = static_cast<DWORD>(buffer.size());
      const LSTATUS status = ::RegEnumValueW(key_.get(), index, buffer.data(), &length, nullptr,
                                             nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) {
        return Fail(Context() + ": list values: " + ErrorText(static_cast<DWORD>(status)));
      }
      names.push_back(Narrow(std::wstring_view(buffer.data(), length)));
    }
    std::sort(names.begin(), names.end(), LessFold);
    return names;
  }

 private:
  std::string Context() const { return KeyContext(path_); }

  Result<RegValue> GetTyped(const std::string& name, RegType type) const {
    auto value = GetValue(name);
    if (!value) return value;
    if (value->type != type) {
      return Fail(Context() + ": " + name + " is " + std::string(TypeName(value->type)) + ", not " +
                  std::string(TypeName(type)) + ": wrong type");
    }
    return value;
  }

  Status Set(const std::string& name, DWORD type, const void* data, std::size_t size) {
    if (access_ != KeyAccess::ReadWrite) {
      return Fail(Context() + ": access denied (opened for reading)");
    }
    if (HasNul(name)) return Fail(Context() + ": value name contains a NUL character");
    if (size > kMaxValueBytes) return Fail(Context() + ": " + name + ": value too large");
    const LSTATUS status = ::RegSetValueExW(key_.get(), Wide(name).c_str(), 0, type,
                                            static_cast<const BYTE*>(data),
                                            static_cast<DWORD>(size));
    if (status != ERROR_SUCCESS) {
      return Fail(Context() + ": " + name + ": " + ErrorText(static_cast<DWORD>(status)));
    }
    return {};
  }

  KeyHandle key_;
  std::string path_;
  KeyAccess access_;
};

REGSAM AccessMask(KeyAccess access) {
  return (access == KeyAccess::ReadWrite ? KEY_READ | KEY_WRITE : KEY_READ) | KEY_WOW64_32KEY;
}

class Win32Registry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path,
                                               KeyAccess access) const override {
    const std::string context = KeyContext(path);
    if (auto checked = CheckPath(path); !checked) return Fail(checked.error(), context);
    HKEY key = nullptr;
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, AccessMask(access), &key);
    if (status == ERROR_FILE_NOT_FOUND) return Fail(context + ": not found");
    if (status != ERROR_SUCCESS) return Fail(context + ": " + ErrorText(static_cast<DWORD>(status)));
    return std::make_unique<Win32Key>(key, path, access);
  }

  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path, bool restricted,
                                                 bool* created) override {
    if (created) *created = false;
    const std::string context = KeyContext(path);
    if (auto checked = CheckPath(path); !checked) return Fail(checked.error(), context);
    if (path.empty()) {
      // HKEY_LOCAL_MACHINE itself: it exists, and its security is not ours to change.
      if (restricted) return Fail(context + ": cannot restrict the root key");
      return OpenKey(path, KeyAccess::ReadWrite);
    }
    REGSAM rights = AccessMask(KeyAccess::ReadWrite);
    if (!restricted) {
      HKEY key = nullptr;
      DWORD disposition = 0;
      const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr,
                                               REG_OPTION_NON_VOLATILE, rights, nullptr, &key,
                                               &disposition);
      if (status != ERROR_SUCCESS) {
        return Fail(context + ": " + ErrorText(static_cast<DWORD>(status)));
      }
      if (created) *created = disposition == REG_CREATED_NEW_KEY;
      return std::make_unique<Win32Key>(key, path, KeyAccess::ReadWrite);
    }

    RestrictedSecurity security;
    if (auto built = security.Build(); !built) return Fail(built.error(), context);
    // The parents with default security, then the key itself with the restricted one, which a
    // creation through the whole path would not confine to the last key.
    const std::size_t split = path.rfind('\\');
    HKEY parent = HKEY_LOCAL_MACHINE;
    std::unique_ptr<KeyHandle> parent_handle;
    if (split != std::string::npos) {
      HKEY made = nullptr;
      const LSTATUS status =
          ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path.substr(0, split)).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY | KEY_WOW64_32KEY, nullptr,
                            &made, nullptr);
      if (status != ERROR_SUCCESS) {
        return Fail(context + ": " + ErrorText(static_cast<DWORD>(status)));
      }
      parent_handle = std::make_unique<KeyHandle>(made);
      parent = made;
    }
    const std::string name = split == std::string::npos ? path : path.substr(split + 1);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = security.descriptor();
    attributes.bInheritHandle = FALSE;
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LSTATUS status =
        ::RegCreateKeyExW(parent, Wide(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          rights | WRITE_DAC, &attributes, &key, &disposition);
    if (status != ERROR_SUCCESS) {
      return Fail(context + ": " + ErrorText(static_cast<DWORD>(status)));
    }
    auto handle = std::make_unique<Win32Key>(key, path, KeyAccess::ReadWrite);
    // Set again on a new key too: the descriptor given at creation is private from the first
    // moment, but not every registry keeps it as given (Wine's does not).
    const LSTATUS narrowed = ::RegSetKeySecurity(
        key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, security.descriptor());
    if (narrowed != ERROR_SUCCESS) {
      return Fail(context + ": set access list: " + ErrorText(static_cast<DWORD>(narrowed)));
    }
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return handle;
  }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace maro::platform
