// GetAdaptersAddresses' list, read into a buffer that grows until the list fits.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <vector>

#include "common/result.h"

namespace maro::platform::win32_impl {

class AdapterList {
 public:
  // Every adapter of the family (AF_UNSPEC: both) with the GAA_FLAG_* flags. A host whose
  // adapters hold nothing to report gives an empty list.
  static Result<AdapterList> Read(ULONG family, ULONG flags);

  // The first adapter record; null when the list is empty. The records live as long as this.
  const IP_ADAPTER_ADDRESSES* first() const {
    return buffer_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.data());
  }

 private:
  // 8-byte units keep the adapter records aligned.
  std::vector<ULONGLONG> buffer_;
};

}  // namespace maro::platform::win32_impl
