// RSA key pairs for tests of code that encrypts for a private-key holder: the OpenSSL handles,
// the public key as PEM, and decryption with the private key (PKCS #1 v1.5).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace maro::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::string PublicKeyPem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

inline std::vector<std::uint8_t> RsaDecrypt(EVP_PKEY* key,
                                            const std::vector<std::uint8_t>& cipher) {
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher.data(), cipher.size()), 1);
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher.data(), cipher.size()), 1);
  out.resize(len);
  return out;
}

}  // namespace maro::testing
