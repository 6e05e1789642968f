/*
 * Wraps OpenSSL's EVP interface for digests, AES-CBC and RSA PKCS#1 v1.5 encryption, and turns
 * OpenSSL failures into Error values that carry OpenSSL's reason. Each OpenSSL object is owned by
 * a unique_ptr with a matching deleter, so every early return frees it. RunCbc is the shared core:
 * it checks the key, IV and block alignment, then runs the cipher with OpenSSL padding turned off.
 * AesCBCEncrypt and AesCBCDecrypt add and strip PKCS#7 around RunCbc and take the IV from the key.
 * The *Blocks variants pass whole blocks and an explicit IV straight through.
 */
#include "common/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "common/encoding.h"

namespace maro {
namespace {

constexpr std::size_t kAesBlock = 16;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// "context: <OpenSSL's reason>" for the most recent error of this thread; the queue is emptied
// so that a later failure doesn't report this one.
Error OpenSslError(std::string_view context) {
  // The newest entry is peeked, not popped; its library reason string is used when there is one,
  // and the fully formatted text otherwise.
  const unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* lib_reason = ERR_reason_error_string(code);
    reason = lib_reason != nullptr ? lib_reason : buf;
  }
  ERR_clear_error();
  return Error(std::move(reason)).Wrap(context);
}

Result<Bytes> Digest(const EVP_MD* md, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null md is reported as a digest error instead of being handed to OpenSSL.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    return std::unexpected(OpenSslError("digest"));
  }
  return Bytes(out, out + len);
}

}  // namespace

// The key length in bytes selects AES-128, AES-192 or AES-256; any other length gives null, which
// callers report as an invalid key size.
const EVP_CIPHER* CbcCipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

namespace {

Result<Bytes> RunCbc(bool encrypt, ByteView data, ByteView key, ByteView iv) {
  const EVP_CIPHER* cipher = CbcCipherFor(key.size());
  if (cipher == nullptr) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != kAesBlock) return Fail("crypto/cipher: IV length must equal block size");
  if (data.size() % kAesBlock != 0) return Fail("crypto/cipher: input not full blocks");
  // OpenSSL takes int lengths; this bound keeps the cast below in range, with a block to spare.
  if (data.size() > static_cast<std::size_t>(INT_MAX) - kAesBlock) return Fail("input too long");
  // Empty input gives empty output without creating a context.
  if (data.empty()) return Bytes{};

  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(OpenSslError("aes"));
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(OpenSslError("aes"));
  }
  // One spare block is the output room OpenSSL allows for; for whole blocks without padding the
  // result is resized to data.size().
  Bytes out(data.size() + kAesBlock);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    return std::unexpected(OpenSslError("aes"));
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
  return out;
}

// The envelope cipher's IV: the first block of the key (every valid key has at least 16 bytes;
// shorter keys fail on their size before the IV is used).
ByteView KeyIv(ByteView key) { return key.first(std::min(key.size(), kAesBlock)); }

// The first PEM block's bytes, whatever its label, or nothing.
std::optional<Bytes> FirstPemBlock(std::string_view pem) {
  // BIO_new_mem_buf takes an int length.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio allocates name, header and data; the owners below free them whether or not the
  // read succeeded.
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  const std::unique_ptr<char, OpenSslFree> name_owner(name);
  const std::unique_ptr<char, OpenSslFree> header_owner(header);
  const std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  if (ok != 1 || len < 0) {
    // Clearing the queue keeps this failure out of a later OpenSslError report.
    ERR_clear_error();
    return std::nullopt;
  }
  return Bytes(data, data + len);
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ParseRsaPublicKey(std::string_view pem) {
  const auto der = FirstPemBlock(pem);
  if (!der) return Fail("public key error");
  const unsigned char* p = der->data();
  // d2i_PUBKEY advances p past the bytes it consumed, which the trailing-data check below relies
  // on.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return std::unexpected(OpenSslError("parse public key"));
  if (p != der->data() + der->size()) return Fail("parse public key: trailing data");
  // Parseable keys of other types, such as EC keys, are refused here.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Fail("public key is not an RSA key");
  return key;
}

}  // namespace

Result<std::string> MD5(ByteView data) {
  const auto digest = Digest(EVP_md5(), data);
  if (!digest) return std::unexpected(digest.error().Wrap("md5"));
  return HexEncode(*digest);
}

Result<Sha256Digest> Sha256(ByteView data) {
  const auto digest = Digest(EVP_sha256(), data);
  if (!digest) return std::unexpected(digest.error().Wrap("sha256"));
  Sha256Digest out{};
  std::copy(digest->begin(), digest->end(), out.begin());
  return out;
}

Result<std::string> Sha256Hex(ByteView data) {
  const auto digest = Sha256(data);
  if (!digest) return std::unexpected(digest.error());
  return HexEncode(*digest);
}

Result<Bytes> PKCS7Padding(ByteView data, std::size_t blockSize) {
  if (blockSize == 0 || blockSize > 255) {
    return Fail("pkcs7: invalid block size " + std::to_string(blockSize));
  }
  // pad is always between 1 and blockSize, e.g. 20 bytes with block 16 gives 12 bytes of value 12,
  // and 32 bytes gives a whole block of 16s; blockSize ≤ 255 lets pad fit in one byte.
  const std::size_t pad = blockSize - data.size() % blockSize;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), pad, static_cast<std::uint8_t>(pad));
  return out;
}

Bytes RemovePaddingLeniently(Bytes plain) {
  const std::size_t n = plain.size();
  // Only the last byte decides: pad 0 leaves the data unchanged, pad ≥ size gives empty, and the
  // pad bytes themselves are not checked.
  if (n <= 1) return {};
  const std::size_t pad = plain.back();
  if (pad >= n) return {};
  plain.resize(n - pad);
  return plain;
}

Result<Bytes> AesCBCEncrypt(ByteView origData, ByteView key) {
  const auto padded = PKCS7Padding(origData, kAesBlock);
  if (!padded) return padded;
  // The IV is the first 16 bytes of the key.
  return RunCbc(true, *padded, key, KeyIv(key));
}

Result<Bytes> AesCBCDecrypt(ByteView crypted, ByteView key) {
  // The key size is checked first, so a bad key reports its size instead of "decrypt fail".
  if (CbcCipherFor(key.size()) == nullptr) {
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (crypted.empty() || crypted.size() % kAesBlock != 0) return Fail("decrypt fail");
  auto plain = RunCbc(false, crypted, key, KeyIv(key));
  if (!plain) return plain;
  return RemovePaddingLeniently(std::move(*plain));
}

Result<Bytes> AesCbcEncryptBlocks(ByteView data, ByteView key, ByteView iv) {
  return RunCbc(true, data, key, iv);
}

Result<Bytes> AesCbcDecryptBlocks(ByteView data, ByteView key, ByteView iv) {
  return RunCbc(false, data, key, iv);
}

Result<Bytes> RsaEncrypt(ByteView origData, std::string_view publicKey) {
  auto key = ParseRsaPublicKey(publicKey);
  if (!key) return std::unexpected(key.error());
  const int key_size = EVP_PKEY_get_size(key->get());
  // PKCS#1 v1.5 takes 11 bytes of overhead: a 256-byte (2048-bit) key accepts at most 245 bytes.
  // The key_size < 11 test keeps the subtraction from wrapping.
  if (key_size < 11 || origData.size() > static_cast<std::size_t>(key_size) - 11) {
    return Fail("crypto/rsa: message too long for RSA key size");
  }
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(OpenSslError("rsa encrypt"));
  }
  std::size_t out_len = 0;
  // The first call, with a null output buffer, only sizes the output; the second writes it and may
  // report fewer bytes, hence the resize.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, origData.data(), origData.size()) != 1) {
    return std::unexpected(OpenSslError("rsa encrypt"));
  }
  Bytes out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, origData.data(), origData.size()) != 1) {
    return std::unexpected(OpenSslError("rsa encrypt"));
  }
  out.resize(out_len);
  return out;
}

}  // namespace maro
