#include "platform/win32/adapter_addresses.h"

#include "platform/win32/win_util.h"

namespace maro::platform::win32_impl {
namespace {

// The list can grow between the size query and the read; a few rounds are enough in practice.
constexpr int kMaxAttempts = 4;
// Microsoft's suggested first size, which holds a typical host's list in one call.
constexpr ULONG kFirstSize = 15 * 1024;

}  // namespace

Result<AdapterList> AdapterList::Read(ULONG family, ULONG flags) {
  AdapterList list;
  ULONG size = kFirstSize;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kMaxAttempts && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    list.buffer_.assign(size / sizeof(ULONGLONG) + 1, 0);
    size = static_cast<ULONG>(list.buffer_.size() * sizeof(ULONGLONG));
    status = ::GetAdaptersAddresses(family, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer_.data()),
                                    &size);
  }
  if (status == ERROR_NO_DATA) {  // no adapter holds an address
    list.buffer_.clear();
    return list;
  }
  if (status != NO_ERROR) return Fail("GetAdaptersAddresses: " + ErrorText(status));
  return list;
}

}  // namespace maro::platform::win32_impl
