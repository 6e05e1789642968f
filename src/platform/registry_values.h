// The values file of one key of the file-backed registry: UTF-8 JSON, one object holding the
// list of values in the order they were first set:
//
//   {
//     "values": [
//       {"name": "device_id", "type": "REG_SZ", "data": "0f3c..."},
//       {"name": "port", "type": "REG_DWORD", "data": 443},
//       {"name": "Config", "type": "REG_BINARY", "data": "deadc0de"}
//     ]
//   }
//
// REG_SZ data is the text; REG_DWORD a number from 0 to 4294967295; REG_BINARY lower-case
// hexadecimal, two digits a byte. Names are unique without regard to case. A file that breaks
// any of this is refused as a whole rather than half read, so a later write cannot drop what
// this version did not understand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/registry.h"

namespace maro::platform::file_registry {

Result<std::vector<RegValue>> ParseValues(std::string_view text);
// Names and texts must be valid UTF-8 (JSON holds nothing else).
Result<std::string> SerializeValues(const std::vector<RegValue>& values);

bool IsValidUtf8(std::string_view text);

}  // namespace maro::platform::file_registry
