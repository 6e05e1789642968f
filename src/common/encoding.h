// Text encodings of bytes and the CRC-32 checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace maro {

// Standard Base64 alphabet with "=" padding, no line breaks.
std::string Base64Encode(ByteView data);
// Standard alphabet, padding required. Line feeds and carriage returns are skipped (as Go's
// decoder does); any other character outside the alphabet, a misplaced "=" or a missing one is
// an error: "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(ByteView data);

// A URL query value: letters, digits and "-._~" as they are, every other byte as %XX (upper-case
// hexadecimal), so no value can add a parameter or end the query.
std::string QueryEscape(std::string_view value);
// One byte as it is named in messages: "0x" and two upper-case digits ("0xA6").
std::string HexByteText(std::uint8_t value);
// Digits in either case. Errors: "invalid hex digit at offset N", "odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

// The common CRC-32 (IEEE 802.3, reflected, initial value and final complement all ones). Pass a
// previous result as `crc` to continue over data that comes in pieces.
std::uint32_t Crc32(ByteView data, std::uint32_t crc = 0);

}  // namespace maro
