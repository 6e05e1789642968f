/*
 * Checks the crypto helpers against known answers and against each other: digests, PKCS#7 padding
 * and its lenient removal, the raw AES-CBC block functions, the envelope cipher that pads and
 * takes its IV from the key, and RSA public-key encryption. Several AES tests encrypt whole blocks
 * with the raw functions and feed the result to envelope decryption. That reaches padding bytes
 * that normal encryption never produces. The RSA tests share one key pair and its public PEM.
 * These are made in SetUpTestSuite and freed in TearDownTestSuite, so the tests can only read them
 * between those calls.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "support/rsa_keys.h"

namespace maro {
namespace {

// Used only on well-formed literals: value() is called without checking that the decode succeeded.
Bytes Hex(std::string_view text) {
  return HexDecode(text).value();
}

// Keys of 16, 24 and 32 bytes, the three AES key sizes; the envelope cipher also takes its IV from
// the first 16 bytes of whichever one is used.
const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdefghijklmn";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(*MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*MD5("client_secret=s&device_id=d&nonce=n"), "484b90ee65c58a3eafb6cc64f58817ff");
  EXPECT_EQ(*Sha256Hex(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*Sha256Hex(AsBytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The raw digest, hex-encoded, must equal Sha256Hex, so the two functions can't drift apart.
  const auto raw = Sha256(AsBytes("abc"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(HexEncode(*raw), *Sha256Hex(AsBytes("abc")));
}

// The expected pad is block - length % block. For 17 bytes in blocks of 16: 17 % 16 = 1, so 15
// bytes are added and the total is 32. A length that is already a multiple gets a whole extra
// block.
TEST(PaddingTest, Pkcs7AlwaysAddsOneToBlockSizeBytes) {
  struct Case {
    std::size_t length;
    std::size_t block;
    std::size_t pad;
  };
  const std::vector<Case> cases = {
      {0, 16, 16},  {1, 16, 15}, {15, 16, 1}, {16, 16, 16},  {17, 16, 15},
      {32, 16, 16}, {5, 8, 3},   {0, 1, 1},   {3, 255, 252},
  };
  for (const auto& c : cases) {
    const Bytes data(c.length, 0xAA);
    const auto padded = PKCS7Padding(data, c.block);
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), c.length + c.pad) << c.length << "/" << c.block;
    for (std::size_t k = c.length; k < padded->size(); ++k) EXPECT_EQ((*padded)[k], c.pad);
  }
  // The block size must be 1 to 255 so that the pad length fits in the one byte that records it;
  // both 0 and 256 fail.
  EXPECT_EQ(PKCS7Padding(Bytes{}, 0).error().message(), "pkcs7: invalid block size 0");
  EXPECT_FALSE(PKCS7Padding(Bytes{}, 256));
}

// The peers' lenient rule: drop as many bytes as the last one says, if that leaves something.
TEST(PaddingTest, LenientRemoval) {
  struct Case {
    Bytes plain;
    Bytes want;
  };
  // No input is an error. An impossible pad byte, such as 0xff on three bytes, gives an empty
  // result. The last case drops 0x14 = 20 of 32 bytes and keeps 12.
  const std::vector<Case> cases = {
      {{}, {}},
      {{0x00}, {}},  // one byte or less: nothing
      {{0x05}, {}},
      {{'a', 'b', 0x00}, {'a', 'b', 0x00}},  // pad byte 0 removes nothing
      {{'a', 'b', 0x01}, {'a', 'b'}},
      {{'a', 0x07, 0x02}, {'a'}},  // the pad bytes are not checked
      {{'a', 'b', 0x02}, {'a'}},
      {{'a', 'b', 0x03}, {}},              // pad byte equal to the length
      {{'a', 'b', 0xff}, {}},              // pad byte past the data
      {Bytes(32, 0x14), Bytes(12, 0x14)},  // pad byte above the block size
  };
  for (const auto& c : cases) EXPECT_EQ(RemovePaddingLeniently(c.plain), c.want);
}

// NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128), first two blocks.
TEST(AesTest, CbcBlocksMatchNistVector) {
  // The raw block functions add no padding, so these two whole blocks encrypt to exactly two
  // blocks.
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes cipher = Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  EXPECT_EQ(*AesCbcEncryptBlocks(plain, key, iv), cipher);
  EXPECT_EQ(*AesCbcDecryptBlocks(cipher, key, iv), plain);
  // The raw functions refuse input that is not whole 16-byte blocks, and any IV that is not 16
  // bytes long.
  EXPECT_FALSE(AesCbcEncryptBlocks(Bytes(15, 0), key, iv));
  EXPECT_FALSE(AesCbcEncryptBlocks(plain, key, Bytes(8, 0)));
}

// The envelope cipher against an independent implementation (Python's cryptography package:
// AES-CBC, IV = first 16 key bytes, PKCS#7).
TEST(AesTest, EnvelopeCipherMatchesIndependentVectors) {
  struct Case {
    std::string key;
    std::string plain;
    std::string cipher_hex;
  };
  // An empty plaintext still yields one full 16-byte block of padding. A 16-byte plaintext yields
  // 32 bytes.
  const std::vector<Case> cases = {
      {kKey16, "hello, gateway", "cbb76f6eac56ea179547a9b608d1892e"},
      {kKey24, "hello, gateway", "2df60d8998618dc70acca150ca3273df"},
      {kKey32, "hello, gateway", "934ae2a0009412032c4ce0fba27d116b"},
      {kKey16, "", "ed47fee0545c3fa7dd070d44b86e98d9"},
      {kKey32, "0123456789abcdef",
       "7dbd88272fb25937692a3b81004741755cc246053c1506c574adf2c40f5cde7e"},
  };
  for (const auto& c : cases) {
    const auto cipher = AesCBCEncrypt(AsBytes(c.plain), AsBytes(c.key));
    ASSERT_TRUE(cipher) << cipher.error().message();
    EXPECT_EQ(HexEncode(*cipher), c.cipher_hex);
    const auto plain = AesCBCDecrypt(*cipher, AsBytes(c.key));
    ASSERT_TRUE(plain);
    EXPECT_EQ(AsText(*plain), c.plain);
  }
}

TEST(AesTest, RoundTripsEveryLengthAndKeySize) {
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    for (std::size_t n = 0; n <= 40; ++n) {
      Bytes plain(n);
      // The bytes follow k * 7 + 1, cast to a byte. Neighbouring positions differ, so a block
      // swapped or shifted in the round trip would show.
      for (std::size_t k = 0; k < n; ++k) plain[k] = static_cast<std::uint8_t>(k * 7 + 1);
      const auto cipher = AesEncrypt(plain, AsBytes(key));
      ASSERT_TRUE(cipher);
      // For n = 15 this gives 16 bytes, and for n = 16 it gives 32: n / 16 + 1 whole blocks.
      EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16) << "always at least one byte of padding";
      const auto back = AesDecrypt(*cipher, AsBytes(key));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain) << "key " << key.size() << " length " << n;
    }
  }
}

TEST(AesTest, SixteenBytesGetAWholePaddingBlock) {
  const Bytes plain(16, 'x');
  const auto cipher = AesCBCEncrypt(plain, AsBytes(kKey32));
  ASSERT_TRUE(cipher);
  ASSERT_EQ(cipher->size(), 32u);
  const Bytes key = ToBytes(kKey32);
  // Decrypting without unpadding exposes the added block, using the same IV rule as the envelope
  // cipher: the first 16 key bytes.
  const auto raw = AesCbcDecryptBlocks(*cipher, key, ByteView(key).first(16));
  ASSERT_TRUE(raw);
  EXPECT_EQ(Bytes(raw->begin() + 16, raw->end()), Bytes(16, 0x10));
}

// Encrypting a whole block without padding lets the test choose the last byte that the envelope
// decryption will read as the pad length.
TEST(AesTest, DecryptionUnpadsLeniently) {
  const Bytes key = ToBytes(kKey16);
  const ByteView iv = ByteView(key).first(16);
  struct Case {
    Bytes plain;  // a whole block, encrypted without padding
    Bytes want;
  };
  // 0x00 removes nothing. 0x10 equals the 16-byte length and empties the block. 0xff runs past the
  // data. In the two-block case, 0x14 = 20 is dropped from 32 bytes, which leaves 12 'b'.
  Bytes last_zero(16, 'a');
  last_zero[15] = 0x00;
  Bytes last_big(16, 'a');
  last_big[15] = 0x10;
  Bytes last_past(16, 'a');
  last_past[15] = 0xff;
  Bytes two_blocks(32, 'b');
  two_blocks[31] = 0x14;
  const std::vector<Case> cases = {
      {last_zero, last_zero},
      {last_big, {}},
      {last_past, {}},
      {two_blocks, Bytes(12, 'b')},
  };
  for (const auto& c : cases) {
    const auto cipher = AesCbcEncryptBlocks(c.plain, key, iv);
    ASSERT_TRUE(cipher);
    const auto plain = AesCBCDecrypt(*cipher, key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.want);
  }
}

// Only 16-, 24- and 32-byte keys are accepted, for both encryption and decryption; an empty key
// fails too.
TEST(AesTest, BadKeysAndTruncatedCipherTextAreErrors) {
  const Bytes key20(20, 'k');
  EXPECT_EQ(AesCBCEncrypt(AsBytes("data"), key20).error().message(),
            "crypto/aes: invalid key size 20");
  EXPECT_EQ(AesCBCDecrypt(Bytes(16, 0), key20).error().message(),
            "crypto/aes: invalid key size 20");
  EXPECT_FALSE(AesCBCEncrypt(AsBytes("data"), Bytes{}));
  EXPECT_FALSE(AesCBCEncrypt(AsBytes("data"), Bytes(8, 'k')));

  // The 22-byte text encrypts to 32 bytes. Every cut tried is either empty or not a multiple of
  // 16, and each gets the same "decrypt fail" message.
  const auto cipher = AesCBCEncrypt(AsBytes("a reply of some length"), AsBytes(kKey32));
  ASSERT_TRUE(cipher);
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17}, cipher->size() - 1}) {
    const auto plain = AesCBCDecrypt(ByteView(*cipher).first(n), AsBytes(kKey32));
    ASSERT_FALSE(plain.has_value()) << n;
    EXPECT_EQ(plain.error().message(), "decrypt fail");
  }
}

using maro::testing::Pkey;
using maro::testing::PublicKeyPem;
using maro::testing::RsaDecrypt;

// One 1024-bit key pair (the knock's key size) for the whole suite: generating it is slow.
class RsaTest : public ::testing::Test {
 protected:
  // The boolean test on the wrapper checks that key generation worked. A 1024-bit key gives
  // 128-byte cipher texts, the size the tests below rely on.
  static void SetUpTestSuite() {
    key_ = new Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
    ASSERT_TRUE(*key_);
    pem_ = new std::string(PublicKeyPem(key_->get()));
  }
  // If setup failed before pem_ was assigned, it is still null, and deleting a null pointer does
  // nothing.
  static void TearDownTestSuite() {
    delete key_;
    delete pem_;
  }
  // Static because gtest runs the suite setup once for all tests of the fixture; the pointers are
  // owned here and freed in TearDownTestSuite.
  static Pkey* key_;
  static std::string* pem_;
};
Pkey* RsaTest::key_ = nullptr;
std::string* RsaTest::pem_ = nullptr;

TEST_F(RsaTest, EncryptsForThePrivateKeyHolder) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const auto cipher = RsaEncrypt(AsBytes(secret), *pem_);
  ASSERT_TRUE(cipher) << cipher.error().message();
  // The cipher text is as long as the 128-byte modulus. Base64 then gives ceil(128 / 3) = 43
  // groups of 4 characters, which is 172.
  ASSERT_EQ(cipher->size(), 128u);
  EXPECT_EQ(Base64Encode(*cipher).size(), 172u);
  // Only the private key can undo it, so a round trip through the held key proves the PEM was the
  // matching public key.
  EXPECT_EQ(AsText(RsaDecrypt(key_->get(), *cipher)), secret);
  // Random padding: the same secret encrypts differently every time.
  EXPECT_NE(*RsaEncrypt(AsBytes(secret), *pem_), *cipher);
  // Text around the block doesn't matter; the first block is used.
  EXPECT_TRUE(RsaEncrypt(AsBytes(secret), "leading words\n" + *pem_ + "trailing"));
}

TEST_F(RsaTest, MessageLengthLimitIsKeySizeMinusEleven) {
  // 117 = 128 - 11: the 128-byte modulus less 11 bytes of padding overhead. One byte more is
  // refused with a message rather than truncated.
  const Bytes max(117, 'm');
  const auto cipher = RsaEncrypt(max, *pem_);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(RsaDecrypt(key_->get(), *cipher), max);
  EXPECT_EQ(RsaEncrypt(Bytes(118, 'm'), *pem_).error().message(),
            "crypto/rsa: message too long for RSA key size");
}

// Three distinct failures: no PEM block at all, a PEM block whose contents don't parse, and a
// valid public key of the wrong type.
TEST_F(RsaTest, RefusesWhatIsNotAnRsaPublicKey) {
  EXPECT_EQ(RsaEncrypt(AsBytes("x"), "").error().message(), "public key error");
  EXPECT_EQ(RsaEncrypt(AsBytes("x"), "not a key at all").error().message(), "public key error");

  const std::string garbage = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  const auto bad = RsaEncrypt(AsBytes("x"), garbage);
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message comes from the parser and
  // isn't pinned.
  EXPECT_EQ(bad.error().message().rfind("parse public key: ", 0), 0u) << bad.error().message();

  const Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  EXPECT_EQ(RsaEncrypt(AsBytes("x"), PublicKeyPem(ec.get())).error().message(),
            "public key is not an RSA key");
}

}  // namespace
}  // namespace maro
