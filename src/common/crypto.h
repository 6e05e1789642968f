// The cryptography shared with the controller and the gateways: digests, the envelope cipher
// (AES-CBC keyed by a token), and RSA encryption of the client secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

struct evp_cipher_st;

namespace maro {

// AES-CBC for a key of 16, 24 or 32 bytes; null for any other length.
const evp_cipher_st* CbcCipherFor(std::size_t key_size);

using Sha256Digest = std::array<std::uint8_t, 32>;

// MD5 of the bytes as 32 lower-case hexadecimal characters.
Result<std::string> MD5(ByteView data);
inline Result<std::string> MD5(std::string_view text) { return MD5(AsBytes(text)); }

Result<Sha256Digest> Sha256(ByteView data);
// SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> Sha256Hex(ByteView data);

// `data` followed by p bytes of value p, p = blockSize - (length mod blockSize): 1 to blockSize,
// so aligned input gains a whole block. A blockSize outside 1-255 can't be expressed in the pad
// bytes: "pkcs7: invalid block size N".
Result<Bytes> PKCS7Padding(ByteView data, std::size_t blockSize);

// The peers' padding removal, which never fails: with n bytes and p the value of the last one,
// keep the first n - p bytes when n > 1 and p < n (p = 0 keeps everything), else nothing. The
// padding bytes themselves are not examined, and p may exceed the block size.
Bytes RemovePaddingLeniently(Bytes plain);

// The envelope cipher: AES-CBC with the key's own bytes as the key (16, 24 or 32 bytes select
// AES-128, -192 or -256) and the key's first 16 bytes as the IV, PKCS#7 padding to 16 bytes.
// A key of any other length fails with "crypto/aes: invalid key size N".
Result<Bytes> AesCBCEncrypt(ByteView origData, ByteView key);
// The reverse, with RemovePaddingLeniently. Cipher text that is empty or not a whole number of
// blocks fails with "decrypt fail".
Result<Bytes> AesCBCDecrypt(ByteView crypted, ByteView key);

// The knock's names for the same cipher.
inline Result<Bytes> AesEncrypt(ByteView origData, ByteView key) {
  return AesCBCEncrypt(origData, key);
}
inline Result<Bytes> AesDecrypt(ByteView crypted, ByteView key) {
  return AesCBCDecrypt(crypted, key);
}

// Plain AES-CBC over whole blocks with an explicit IV and no padding: the building block of the
// envelope cipher. `data` must be a whole number of 16-byte blocks, `iv` 16 bytes.
Result<Bytes> AesCbcEncryptBlocks(ByteView data, ByteView key, ByteView iv);
Result<Bytes> AesCbcDecryptBlocks(ByteView data, ByteView key, ByteView iv);

// RSA PKCS#1 v1.5 encryption with the secure random source. `publicKey` is PEM text whose first
// block holds a SubjectPublicKeyInfo. Errors: "public key error" (no PEM block), "parse public
// key: ..." (not a SubjectPublicKeyInfo), "public key is not an RSA key", "crypto/rsa: message
// too long for RSA key size" (more than the key size in bytes minus 11).
Result<Bytes> RsaEncrypt(ByteView origData, std::string_view publicKey);

}  // namespace maro
