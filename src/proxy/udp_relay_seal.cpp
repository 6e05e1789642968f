/*
 * Builds the relay's outgoing datagrams and opens the gateway's replies with OpenSSL, reusing one
 * cipher context and one digest context per sealer or opener. A sealed datagram is the session id,
 * then the header and payload encrypted with AES-CBC under the access token (PKCS#7 padding), then
 * a SHA-256 digest over those bytes followed by the token. Seal seals into the sealer's own buffer
 * at offset zero through SealInto, which the batch path calls directly to place several datagrams
 * one after another. Replies are digested and decrypted the same way, but the padding is stripped
 * by hand.
 */
#include "proxy/udp_relay_seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/crypto.h"

namespace maro::proxy::udp {

namespace {

// The AES block size and the SHA-256 output size, which fix the padded and sealed lengths.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kDigest = 32;

}  // namespace

namespace detail {

// The contexts are allocated in the member initialisers, and a failed allocation leaves a null
// pointer; SealInto, Digest and Decrypt check for it before any use.
struct CipherContexts {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  // The cipher the context was last set up with; the next datagram under a key of the same size
  // only changes key and IV, which allocates nothing.
  const EVP_CIPHER* current = nullptr;
  // True after a successful digest, so the next init passes a null type and keeps the SHA-256
  // set-up; a failure clears it, so the next init names SHA-256 again.
  bool digest_ready = false;
  CipherContexts() = default;
  CipherContexts(const CipherContexts&) = delete;
  CipherContexts& operator=(const CipherContexts&) = delete;
  ~CipherContexts() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MD_CTX_free(digest);
  }
};

}  // namespace detail

DatagramSealer::DatagramSealer() : contexts_(std::make_unique<detail::CipherContexts>()) {}
DatagramSealer::~DatagramSealer() = default;

// Example: a 20-byte header and a 100-byte payload give 120/16 = 7, plus one block, so 128 bytes
// of cipher text; a 128-byte plain text gives 144, because a full padding block is added.
std::size_t DatagramSealer::SealedSize(std::size_t header, std::size_t payload) {
  // PKCS#7 always adds 1 to 16 bytes.
  return protocol::kSessionIdSize + ((header + payload) / kBlock + 1) * kBlock + kDigest;
}

Result<ByteView> DatagramSealer::Seal(const protocol::SessionId& session, ByteView appToken,
                                      ByteView header, ByteView payload) {
  // Always offset zero in out_, so each Seal overwrites the previous datagram.
  const auto length = SealInto(out_, 0, session, appToken, header, payload);
  if (!length) return std::unexpected(length.error());
  return ByteView(out_.data(), *length);
}

Result<std::size_t> DatagramSealer::SealInto(Bytes& out, std::size_t at,
                                             const protocol::SessionId& session, ByteView appToken,
                                             ByteView header, ByteView payload) {
  // The cipher is chosen by the token's length; a null result means the length fits no AES key
  // size.
  const EVP_CIPHER* cipher = CbcCipherFor(appToken.size());
  if (cipher == nullptr) {
    return Fail("crypto/aes: invalid key size " + std::to_string(appToken.size()));
  }
  const std::size_t plain = header.size() + payload.size();
  // Keeps the plain text plus up to two blocks within int, which the EVP length arguments take.
  if (plain > static_cast<std::size_t>(INT_MAX) - 2 * kBlock) return Fail("udp datagram: too long");
  auto& c = *contexts_;
  if (!c.cipher || !c.digest) return Fail("udp datagram: out of memory");
  const std::size_t sealed = (plain / kBlock + 1) * kBlock;  // PKCS#7 always adds 1 to 16 bytes
  // Grows to the largest datagram (or batch of them) seen, then stays.
  if (out.size() < at + session.size() + sealed + kDigest)
    out.resize(at + session.size() + sealed + kDigest);

  // The key's own first 16 bytes are the IV; the cipher's standard padding is PKCS#7.
  const unsigned char* key = appToken.data();
  // With the same cipher, passing null keeps the set-up and only changes key and IV; each failure
  // below clears current, so the next call sets the cipher up in full.
  const bool same = c.current == cipher;
  if (EVP_EncryptInit_ex(c.cipher, same ? nullptr : cipher, nullptr, key, key) != 1) {
    c.current = nullptr;
    return Fail("udp datagram: aes set-up failed");
  }
  c.current = cipher;
  unsigned char* const begin = out.data() + at;
  std::copy(session.begin(), session.end(), begin);
  unsigned char* const sealedAt = begin + session.size();
  int n = 0;
  int total = 0;
  bool ok = EVP_EncryptUpdate(c.cipher, sealedAt, &n, header.data(),
                              static_cast<int>(header.size())) == 1;
  total += n;
  if (ok && !payload.empty()) {
    ok = EVP_EncryptUpdate(c.cipher, sealedAt + total, &n, payload.data(),
                           static_cast<int>(payload.size())) == 1;
    total += n;
  }
  ok = ok && EVP_EncryptFinal_ex(c.cipher, sealedAt + total, &n) == 1;
  total += n;
  // The buffer was sized for exactly `sealed` bytes, so any other count is treated as a failure.
  if (!ok || static_cast<std::size_t>(total) != sealed) {
    c.current = nullptr;
    return Fail("udp datagram: aes failed");
  }

  // The digest covers the session id and cipher text, then the token, and is written right after
  // the cipher text.
  const std::size_t signedSize = session.size() + sealed;
  unsigned int length = 0;
  ok = EVP_DigestInit_ex(c.digest, c.digest_ready ? nullptr : EVP_sha256(), nullptr) == 1 &&
       EVP_DigestUpdate(c.digest, begin, signedSize) == 1 &&
       EVP_DigestUpdate(c.digest, appToken.data(), appToken.size()) == 1 &&
       EVP_DigestFinal_ex(c.digest, begin + signedSize, &length) == 1 && length == kDigest;
  c.digest_ready = ok;
  if (!ok) return Fail("sha256: digest failed");
  return signedSize + kDigest;
}

ReplyOpener::ReplyOpener() : contexts_(std::make_unique<detail::CipherContexts>()) {}
ReplyOpener::~ReplyOpener() = default;

Result<Sha256Digest> ReplyOpener::Digest(ByteView data, ByteView token) {
  auto& c = *contexts_;
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool ok =
      c.digest && EVP_DigestInit_ex(c.digest, c.digest_ready ? nullptr : EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(c.digest, data.data(), data.size()) == 1 &&
      EVP_DigestUpdate(c.digest, token.data(), token.size()) == 1 &&
      EVP_DigestFinal_ex(c.digest, digest.data(), &length) == 1 && length == digest.size();
  c.digest_ready = ok;
  if (!ok) return Fail("sha256: digest failed");
  return digest;
}

// As AesCBCDecrypt: the key's first 16 bytes are the IV, the blocks are decrypted without a
// padding check, and the padding is then taken off leniently (a last byte that can't be a
// padding length leaves nothing).
Status ReplyOpener::Decrypt(ByteView crypted, ByteView key, Bytes& plain) {
  const EVP_CIPHER* cipher = CbcCipherFor(key.size());
  if (cipher == nullptr) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  // Cipher text must be a non-empty whole number of blocks.
  if (crypted.empty() || crypted.size() % kBlock != 0) return Fail("decrypt fail");
  if (crypted.size() > static_cast<std::size_t>(INT_MAX) - kBlock) return Fail("input too long");
  auto& c = *contexts_;
  if (!c.cipher) return Fail("aes: out of memory");
  const bool same = c.current == cipher;
  // Padding checks are off, so a reply with bad padding still decrypts, and the padding is removed
  // leniently below.
  if (EVP_DecryptInit_ex(c.cipher, same ? nullptr : cipher, nullptr, key.data(), key.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.cipher, 0) != 1) {
    c.current = nullptr;
    return Fail("aes: decryption set-up failed");
  }
  c.current = cipher;
  plain.resize(crypted.size());
  int n = 0;
  int last = 0;
  if (EVP_DecryptUpdate(c.cipher, plain.data(), &n, crypted.data(),
                        static_cast<int>(crypted.size())) != 1 ||
      EVP_DecryptFinal_ex(c.cipher, plain.data() + n, &last) != 1 ||
      static_cast<std::size_t>(n + last) != crypted.size()) {
    c.current = nullptr;
    plain.clear();
    return Fail("aes: decryption failed");
  }
  // Example: 32 bytes ending in 4 keep 28; a last byte of 32 or more leaves nothing; a last byte
  // of 0 removes nothing.
  const std::size_t pad = plain.back();
  plain.resize(plain.size() <= 1 || pad >= plain.size() ? 0 : plain.size() - pad);
  return {};
}

}  // namespace maro::proxy::udp
