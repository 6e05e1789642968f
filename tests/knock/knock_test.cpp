/*
 * Tests the knock client from plaintext to reply. BuildKnockPack lays out a kind byte, an
 * 8-character nonce, the time as decimal digits, and then tag-length-value items, with the 0xA6
 * secret item last. SealKnock encrypts that with AES-CBC under the 32-character knock key and
 * appends a 32-character MD5 text of the plaintext. OpenKnockReply decrypts the server's answer
 * and reads its JSON into an SPA. SendUDP is run against a loopback peer; its shared counter posts
 * a time-out notice after every third silent knock sent with flag 1. A single 1024-bit RSA pair is
 * made once and shared: its public half encrypts the secret, and its private half lets tests read
 * it back.
 */
#include "knock/knock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "support/knock_world.h"
#include "http/ui_posts.h"
#include "support/log_capture.h"
#include "support/rsa_keys.h"
#include "support/udp_peer.h"

namespace maro::knock {
namespace {

using maro::testing::LoopbackPeer;
using namespace std::chrono_literals;

// The key is 32 characters, the length CheckKnockKeys requires. The seal and reply tests use all
// of it as the AES key and its first 16 bytes as the CBC IV.
constexpr std::string_view kKnockKey = "0123456789abcdefghijklmnopqrstuv";

// Copies the bytes into a std::string, so comparisons and failure messages show text rather than
// byte vectors.
std::string Text(const Bytes& bytes) {
  return std::string(AsText(bytes));
}

// ---------------------------------------------------------------- an RSA key pair for the suite

using maro::testing::Pkey;
using maro::testing::PublicKeyPem;
using maro::testing::RsaDecrypt;

// Generating a key is slow: one 1024-bit pair (the knock's size) for every test here.
struct KeyPair {
  // For "RSA", the extra argument to OpenSSL's quick keygen is the modulus size in bits.
  Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
  std::string pem = PublicKeyPem(key.get());
};
const KeyPair& Keys() {
  // A function-local static is built once, on first use, with thread-safe initialisation, so every
  // later test reuses the same pair.
  static const KeyPair pair;
  return pair;
}

// CheckKnockKeys accepts exactly this pair, as the last line of the key test confirms.
KnockKeys GoodKeys() {
  return KnockKeys{std::string(kKnockKey), Keys().pem};
}

// ---------------------------------------------------------------- the plaintext, byte for byte

TEST(KnockPackTest, ControllerKnockAtAnIpv6AddressByteForByte) {
  // The 22-byte header is 1 kind byte, 8 nonce bytes and 13 digits. Each item follows it as one
  // tag byte, one length byte and the value. For example, "\xA1\x07" is the tag and the 7 bytes of
  // "fd00::5".
  const auto items = SAGCKnockItems("fd00::5", "dev-1");
  const auto pack = BuildKnockPack(KnockKind::SAGC, "abcdefgh", 1700000000123, items, "SECRET");
  ASSERT_TRUE(pack) << pack.error().message();
  // kind, nonce, 13 digits, A1 "fd00::5" (no brackets), A8 "tcp", A2, A6 last.
  const std::string expected = std::string("\x01", 1) + "abcdefgh" + "1700000000123" +
                               "\xA1\x07"
                               "fd00::5"
                               "\xA8\x03"
                               "tcp"
                               "\xA2\x05"
                               "dev-1" +
                               "\xA6\x06"
                               "SECRET";
  // Hex on both sides makes a mismatch show which byte differs.
  EXPECT_EQ(HexEncode(*pack), HexEncode(AsBytes(expected)));
}

TEST(KnockPackTest, EachKindCarriesItsItemsInItsOrder) {
  struct Case {
    const char* name;
    KnockKind kind;
    std::vector<KnockItem> items;
    std::vector<KnockItem> expected;
  };
  const std::vector<Case> cases = {
      {"controller",
       KnockKind::SAGC,
       SAGCKnockItems("192.0.2.1", "D"),
       {{0xA1, "192.0.2.1"}, {0xA8, "tcp"}, {0xA2, "D"}}},
      {"app gateway tcp",
       KnockKind::SAGA,
       SAGAKnockItems(2, "203.0.113.5", "443", "D", "S", "T", "C", "10.0.0.9"),
       {{0xA1, "203.0.113.5"},
        {0xA8, "tcp"},
        {0xA7, "443"},
        {0xA2, "D"},
        {0xA3, "S"},
        {0xA4, "T"},
        {0xA5, "C"},
        {0xA9, "10.0.0.9"}}},
      {"app gateway udp, no private address",
       KnockKind::SAGA,
       SAGAKnockItems(3, "2001:db8::7", "53", "D", "S", "T", "C", ""),
       {{0xA1, "2001:db8::7"},
        {0xA8, "udp"},
        {0xA7, "53"},
        {0xA2, "D"},
        {0xA3, "S"},
        {0xA4, "T"},
        {0xA5, "C"},
        {0xA9, ""}}},
      {"global gateway",
       KnockKind::Global,
       GlobalKnockItems("203.0.113.2", "8443", "D", "S", ""),
       {{0xA1, "203.0.113.2"},
        {0xA7, "8443"},
        {0xA8, "tcp"},
        {0xA2, "D"},
        {0xA3, "S"},
        {0xA9, ""}}},
      {"dns",
       KnockKind::DNS,
       DNSKnockItems("192.0.2.1", "D"),
       {{0xA1, "192.0.2.1"}, {0xA8, "udp"}, {0xA2, "D"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the helper's item lists first, so a wrong order is blamed on the helper and not on
    // the pack builder.
    EXPECT_EQ(c.items, c.expected);
    const auto pack = BuildKnockPack(c.kind, "QwErTyUi", 1765000000000, c.items, "E");
    ASSERT_TRUE(pack);
    // The header is the kind byte, then the 8-byte nonce, then the 13 digits of 1765000000000.
    std::string expected = std::string(1, static_cast<char>(c.kind)) + "QwErTyUi1765000000000";
    for (const auto& item : c.expected) {
      expected += static_cast<char>(item.tag);
      // The length is written as a single byte; every value in these cases is well under 256.
      expected += static_cast<char>(item.value.size());
      expected += item.value;
    }
    // The secret item is always appended after the caller's items. Here it is tag 0xA6, length 1,
    // "E".
    expected +=
        "\xA6\x01"
        "E";
    EXPECT_EQ(HexEncode(*pack), HexEncode(AsBytes(expected)));
  }
}

TEST(KnockPackTest, ValueLongerThan255BytesIsRefusedNotCut) {
  const std::vector<KnockItem> fits = {{0xA4, std::string(255, 't')}};
  const auto ok = BuildKnockPack(KnockKind::SAGA, "abcdefgh", 1, fits, "E");
  ASSERT_TRUE(ok);
  // The time 1 is written as the single digit "1". The bytes are kind at 0, nonce at 1–8, "1" at 9
  // and tag 0xA4 at 10, so index 11 is the length byte and must read 255.
  EXPECT_EQ((*ok)[11], 255);

  const std::vector<KnockItem> tooLong = {{0xA1, "192.0.2.1"}, {0xA4, std::string(256, 't')}};
  // The valid first item does not rescue the pack: the whole build fails, and the error names the
  // tag of the oversized value.
  const auto refused = BuildKnockPack(KnockKind::SAGA, "abcdefgh", 1, tooLong, "E");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "knock item 0xA4: value of 256 bytes is longer than 255");

  // The secret goes through the same 255-byte limit as tag 0xA6, even with no other items.
  const auto secretTooLong =
      BuildKnockPack(KnockKind::SAGC, "abcdefgh", 1, {}, std::string(300, 'x'));
  ASSERT_FALSE(secretTooLong);
  EXPECT_EQ(secretTooLong.error().message(),
            "knock item 0xA6: value of 300 bytes is longer than 255");
}

TEST(KnockPackTest, EncodedSecretIs172Base64CharactersThatOpenWithThePrivateKey) {
  const auto first = EncodeSecret("client-secret-1", Keys().pem);
  const auto second = EncodeSecret("client-secret-1", Keys().pem);
  ASSERT_TRUE(first && second);
  // 1024-bit RSA gives 128 bytes of ciphertext. Base64 turns that into ceil(128/3)·4 = 43·4 = 172
  // characters.
  EXPECT_EQ(first->size(), 172u);
  EXPECT_NE(*first, *second);  // random padding
  // The round trip through the private key proves the secret was encrypted to the suite's public
  // key.
  EXPECT_EQ(Text(RsaDecrypt(Keys().key.get(), *Base64Decode(*first))), "client-secret-1");
}

// ---------------------------------------------------------------- the datagram

TEST(KnockSealTest, AlignedPlaintextGainsAWholePaddingBlockAndMd5IsOverThePlaintext) {
  // 32 is an exact multiple of the 16-byte block and 33 is not; both must come out padded to 48
  // bytes.
  for (const std::size_t length : {std::size_t{32}, std::size_t{33}}) {
    SCOPED_TRACE(length);
    const Bytes plain = ToBytes(std::string(length, 'p'));
    const auto pack = SealKnock(plain, kKnockKey);
    ASSERT_TRUE(pack);
    // 32 gives (2+1)·16 = 48 with a full block of sixteen 0x10 bytes. 33 also gives 48, with
    // fifteen 0x0F bytes.
    const std::size_t cipherLength = (length / 16 + 1) * 16;
    ASSERT_EQ(pack->size(), cipherLength + 32);
    // The trailing 32 characters equal MD5's text for the plaintext, not for the ciphertext.
    EXPECT_EQ(Text(Bytes(pack->end() - 32, pack->end())), *MD5(plain));

    // Decrypting the raw blocks leaves the padding in place, so the padding bytes themselves can
    // be checked.
    const auto blocks = AesCbcDecryptBlocks(ByteView(*pack).first(cipherLength), AsBytes(kKnockKey),
                                            AsBytes(kKnockKey.substr(0, 16)));
    ASSERT_TRUE(blocks);
    const auto pad = static_cast<std::uint8_t>(cipherLength - length);
    EXPECT_EQ(Bytes(blocks->begin(), blocks->begin() + static_cast<long>(length)), plain);
    EXPECT_EQ(Bytes(blocks->begin() + static_cast<long>(length), blocks->end()), Bytes(pad, pad));
  }
}

TEST(KnockKeysTest, MissingOrMalformedKeysAreRefusedWithTheSettingNamed) {
  // A P-256 EC key is valid PEM but not RSA, which reaches the last refusal.
  const Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  struct Case {
    KnockKeys keys;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"", Keys().pem}, "knock keys: \"knock_key\" is missing"},
      {{"short", Keys().pem}, "knock keys: \"knock_key\" must be 32 characters, not 5"},
      {{std::string(kKnockKey), ""}, "knock keys: \"knock_public_key\" is missing"},
      {{std::string(kKnockKey), "not pem"}, "knock keys: \"knock_public_key\": public key error"},
      {{std::string(kKnockKey), PublicKeyPem(ec.get())},
       "knock keys: \"knock_public_key\": public key is not an RSA key"},
  };
  for (const auto& c : cases) {
    const auto st = CheckKnockKeys(c.keys);
    // On failure, the streamed expected text shows which case passed when it should not have.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(CheckKnockKeys(GoodKeys()));
}

// ---------------------------------------------------------------- the reply

Bytes EncryptBlocks(std::string_view plain) {
  // Encrypts exactly these bytes with no padding added. The caller therefore picks the final byte
  // that the reply reader takes as the padding count, and must pass whole 16-byte blocks.
  return *AesCbcEncryptBlocks(AsBytes(plain), AsBytes(kKnockKey), AsBytes(kKnockKey.substr(0, 16)));
}

TEST(KnockReplyTest, RepliesAreReadIntoSpaOrRefused) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<SPA> spa;  // nothing: an error
    std::string error;       // start of the error text
  };
  const Bytes good =
      *AesEncrypt(AsBytes(R"({"dest_port":8443,"exp":60,"other":"x"})"), AsBytes(kKnockKey));
  Bytes cut = good;
  cut.pop_back();
  // Traces: "{\"exp\":7}" plus seven blanks is 16 bytes. With a final 0 nothing is removed. With a
  // final 0x20 (32), the count is not below 16, so the whole text is dropped and the parser sees
  // empty input. "cut" loses one byte, and 17 or 0 bytes are likewise not a positive multiple of
  // 16.
  const std::vector<Case> cases = {
      {"dest_port and exp", good, SPA{8443, 60}, ""},
      {"missing keys stay 0", *AesEncrypt(AsBytes("{}"), AsBytes(kKnockKey)), SPA{0, 0}, ""},
      // 16 bytes, last byte 0: nothing is cut off; the blanks are JSON white space and the
      // parser takes the NUL for the end of the text.
      {"last byte 0 keeps everything", EncryptBlocks(std::string_view("{\"exp\":7}      \0", 16)),
       SPA{0, 7}, ""},
      {"padding byte not below the length empties it",
       EncryptBlocks("{\"exp\":7}\x20\x20\x20\x20\x20\x20\x20"), std::nullopt,
       "knock reply: json parse error: unexpected end of input"},
      {"not a whole number of blocks", cut, std::nullopt, "knock reply: decrypt fail"},
      {"17 bytes", Bytes(17, 1), std::nullopt, "knock reply: decrypt fail"},
      {"empty datagram", Bytes{}, std::nullopt, "knock reply: decrypt fail"},
      {"dest_port as text", *AesEncrypt(AsBytes(R"({"dest_port":"8443"})"), AsBytes(kKnockKey)),
       std::nullopt, "knock reply: json: cannot unmarshal string"},
      {"not an object", *AesEncrypt(AsBytes("[1]"), AsBytes(kKnockKey)), std::nullopt,
       "knock reply: json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spa = OpenKnockReply(c.reply, kKnockKey);
    if (c.spa) {
      ASSERT_TRUE(spa) << spa.error().message();
      EXPECT_EQ(spa->DestPort, c.spa->DestPort);
      EXPECT_EQ(spa->Expire, c.spa->Expire);
    } else {
      ASSERT_FALSE(spa);
      // rfind with position 0 can only match at the start, so this checks that the error begins
      // with the expected text.
      EXPECT_EQ(spa.error().message().rfind(c.error, 0), 0u) << spa.error().message();
    }
  }
}

// ---------------------------------------------------------------- SendUDP on loopback

struct Post {
  std::string url;
  std::string body;
};

// The parameter is the loopback address, so every test runs once over IPv4 and once over IPv6.
class SendUdpTest : public ::testing::TestWithParam<const char*> {
 protected:
  SendUdpTest() : peer_(asio::ip::make_address(GetParam())) {
    // This port becomes part of the time-out post's URL, which the count test checks.
    state_.ViewPort = 34567;
    state_.LocalToken.Set("local-token");
    options_.port = peer_.port();
    // By default nothing answers, so a test that never calls Answer waits only the short silence
    // deadline.
    options_.deadline = kSilence;
  }

  // The peer answers every datagram with `reply` from now on, or stays silent (nullopt). A wait
  // for an answer may be long on a loaded machine; a wait for silence is kept short.
  void Answer(std::optional<Bytes> reply) {
    options_.deadline = reply ? 10s : kSilence;
    peer_.Answer(std::move(reply));
  }
  Result<Bytes> Send(int flag) {
    // The same KnockWorld fills both state parameters. A flag of 1 is counted toward the time-out
    // post, while 0 neither counts nor resets.
    return SendUDP(state_, state_, AsBytes("knock"), GetParam(), flag, post_, options_);
  }

  static constexpr std::chrono::milliseconds kSilence{150};
  std::int32_t TimeOut() {
    // The counter is read under the same mutex that guards the knock's updates to it.
    const std::lock_guard lock(state_.time_out_mutex);
    return state_.time_out;
  }

  testing::KnockWorld state_;
  LoopbackPeer peer_;
  SendUdpOptions options_;
  std::vector<Post> posts_;
  // Records each post instead of sending it; the empty string is the reply handed back to the
  // knock code.
  http::HttpPostFn post_ = [this](const std::string& url, const std::string& body) {
    posts_.push_back({url, body});
    return std::string{};
  };
};

TEST_P(SendUdpTest, ReplyComesBackAndResetsTheCount) {
  {
    const std::lock_guard lock(state_.time_out_mutex);
    // Starts at 2 so that the reset to 0 after an answer is visible.
    state_.time_out = 2;
  }
  Answer(ToBytes("reply"));
  const auto reply = Send(1);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(Text(*reply), "reply");
  ASSERT_EQ(peer_.Received().size(), 1u);
  EXPECT_EQ(Text(peer_.Received()[0]), "knock");
  EXPECT_EQ(TimeOut(), 0);
}

// A longer reply is cut to 1024 bytes on every system (Windows would fail such a read, and a
// completion port would then see it complete twice).
TEST_P(SendUdpTest, ReplyIsCutTo1024Bytes) {
  Bytes answer(1500, 7);
  // Marks the last byte that should survive, so a cut one byte short or long shows up in the
  // comparison.
  answer[kKnockReplyBuffer - 1] = 8;
  Answer(answer);
  const auto reply = Send(0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, Bytes(answer.begin(), answer.begin() + kKnockReplyBuffer));
}

TEST_P(SendUdpTest, EveryThirdSilentControllerKnockPostsOnce) {
  testing::LogCapture log;
  // Silent flag-1 knocks go 1, 2, then back to 0 on the third, which also posts. After knocks 3
  // and 6, (i+1)/3 gives 1 and 2 posts, matching the two logged errors.
  const std::vector<std::int32_t> counts = {1, 2, 0, 1, 2, 0};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto reply = Send(1);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find("i/o timeout"), std::string::npos)
        << reply.error().message();
    EXPECT_EQ(TimeOut(), counts[i]);
    EXPECT_EQ(posts_.size(), (i + 1) / 3);
  }
  for (const auto& post : posts_) {
    EXPECT_EQ(post.url, "http://127.0.0.1:34567/token");
    EXPECT_EQ(post.body, http::KnockTimeoutBody("local-token"));
  }
  EXPECT_EQ(log.Count("Knock SAG Error:3"), 2u);
}

TEST_P(SendUdpTest, ReplyInBetweenRestartsTheCount) {
  // Two silences bring the count to 2, and the answer resets it to 0. The final two silences bring
  // it back to 2, so the count never reaches 3 and nothing is posted.
  for (const bool answered : {false, false, true, false, false}) {
    Answer(answered ? std::optional<Bytes>(ToBytes("r")) : std::nullopt);
    EXPECT_EQ(Send(1).has_value(), answered);
  }
  EXPECT_EQ(TimeOut(), 2);
  EXPECT_TRUE(posts_.empty());
}

TEST_P(SendUdpTest, OtherKindsNeitherCountNorReset) {
  // Four silent flag-0 knocks leave the counter at 0. Later, an answered flag-0 knock leaves the
  // preset 2 untouched.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Send(0));
  EXPECT_EQ(TimeOut(), 0);
  {
    const std::lock_guard lock(state_.time_out_mutex);
    state_.time_out = 2;
  }
  Answer(ToBytes("r"));
  EXPECT_TRUE(Send(0));
  EXPECT_EQ(TimeOut(), 2);
  EXPECT_TRUE(posts_.empty());
}

// The whole knock against a peer that opens it as a server would.
TEST_P(SendUdpTest, KnockIsOpenedByThePeerAndItsReplyRead) {
  // AesEncrypt pads the reply as a real server would, so OpenKnockReply reads it as it does in
  // use.
  Answer(*AesEncrypt(AsBytes(R"({"dest_port":8443,"exp":60})"), AsBytes(kKnockKey)));
  const auto items = SAGCKnockItems(GetParam(), "dev-1");
  const auto spa =
      Knock(state_, state_, KnockKind::SAGC, items, GetParam(), "secret-1", GoodKeys(), post_, options_);
  ASSERT_TRUE(spa) << spa.error().message();
  EXPECT_EQ(spa->DestPort, 8443);

  ASSERT_EQ(peer_.Received().size(), 1u);
  const Bytes pack = peer_.Received()[0];
  ASSERT_GT(pack.size(), 32u);
  // The last 32 bytes are the MD5 text; everything before them is AES ciphertext.
  const ByteView cipher = ByteView(pack).first(pack.size() - 32);
  const auto plain = AesDecrypt(cipher, AsBytes(kKnockKey));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Text(Bytes(pack.end() - 32, pack.end())), *MD5(*plain));
  const std::string text = Text(*plain);
  // 0x01 is the SAGC kind byte, as in the byte-for-byte pack test.
  EXPECT_EQ(text[0], '\x01');
  for (std::size_t i = 1; i < 9; ++i)
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[i])));
  // The first non-digit at index 22 means indices 9 through 21 hold exactly 13 digits.
  EXPECT_EQ(text.find_first_not_of("0123456789", 9), 22u);  // 13 digits
  // The secret item is the last 174 bytes: tag 0xA6, length 0xAC (172), then the 172 Base64
  // characters of the RSA ciphertext.
  const std::string secretItem = text.substr(text.size() - 174);
  ASSERT_EQ(secretItem.substr(0, 2), "\xA6\xAC");
  EXPECT_EQ(Text(RsaDecrypt(Keys().key.get(), *Base64Decode(secretItem.substr(2)))), "secret-1");
}

// Names the two instances by index, since the address strings themselves contain characters test
// names may not.
INSTANTIATE_TEST_SUITE_P(Loopback, SendUdpTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& p) { return p.index == 0 ? "Ipv4" : "Ipv6"; });

TEST(KnockTest, BadKeysFailTheKnockWithOneLineAndSendNothing) {
  testing::KnockWorld state;
  LoopbackPeer peer(asio::ip::make_address("127.0.0.1"));
  testing::LogCapture log;
  int posts = 0;
  const http::HttpPostFn post = [&posts](const std::string&, const std::string&) {
    ++posts;
    return std::string{};
  };
  const auto items = SAGCKnockItems("127.0.0.1", "dev-1");
  // An empty knock_key must stop the knock during the key check, before any pack is built or
  // datagram sent.
  const auto spa = Knock(state, state, KnockKind::SAGC, items, "127.0.0.1", "secret",
                         KnockKeys{"", Keys().pem}, post, {peer.port(), 100ms});
  ASSERT_FALSE(spa);
  EXPECT_EQ(spa.error().message(), "knock keys: \"knock_key\" is missing");
  const auto lines = log.Lines();
  // Exactly one log line is written, at error level, with the same text as the returned error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("knock keys: \"knock_key\" is missing"), std::string::npos);
  EXPECT_TRUE(peer.Received().empty());
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace maro::knock
