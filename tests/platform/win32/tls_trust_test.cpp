// TLS trust on Windows: the system's ROOT store is read, and a server whose certificate a
// private CA signed is trusted only through "ca_file", never through OpenSSL's environment.
#include "platform/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "proxy/protocol/dialer.h"
#include "support/temp_dir.h"

namespace maro::platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Deleters let unique_ptr release OpenSSL objects on every return path, including
// MakeCertificate's early nullptr.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Parses one X.509v3 extension from its config-style text. The context names both issuer and
// subject, so extensions that refer to the issuer can be built. Returns false if parsing or adding
// fails, and the local extension is freed either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key's public half, signed by signer (self-signed when issuer is null).
Cert MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signer,
                     long serial, bool ca) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour in the past until a day ahead, so small clock differences do not fail
  // verification.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed CA names itself as issuer. The server certificate names the CA's subject, which
  // lets a verifier link the two.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer != nullptr ? issuer : cert.get();
  // The CA gets CA:TRUE and keyCertSign so that it can sign. The server certificate gets an IP SAN
  // naming the loopback address the test server listens on.
  const bool extended =
      ca ? AddExtension(cert.get(), authority, NID_basic_constraints, "critical,CA:TRUE") &&
               AddExtension(cert.get(), authority, NID_key_usage, "critical,keyCertSign,cRLSign")
         : AddExtension(cert.get(), authority, NID_subject_alt_name, "IP:127.0.0.1");
  // Any extension or signing failure yields nullptr, which leaves PrivatePki's PEM strings empty.
  if (!extended || X509_sign(cert.get(), signer, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes PEM into a memory BIO and copies exactly the reported length, since the BIO's data is not
// NUL-terminated.
std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes the key without a cipher or passphrase, so the server context loads it without a
  // password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// A private CA no system trusts, and a certificate for 127.0.0.1 that it signed.
struct PrivatePki {
  // Fresh keys are made on each run. On any failure the strings stay empty, and the test checks
  // for that through ca_pem.
  PrivatePki() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    Cert ca = MakeCertificate(ca_key.get(), "maro-private-test-ca", nullptr, ca_key.get(), 1, true);
    Cert server = MakeCertificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
    if (!ca || !server) return;
    ca_pem = Pem(ca.get());
    server_pem = Pem(server.get());
    server_key_pem = Pem(server_key.get());
  }
  std::string ca_pem, server_pem, server_key_pem;
};

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // Copies the prior value so the destructor can restore it, because getenv's pointer may not
    // survive environment changes.
    if (const char* old = std::getenv(name)) previous_ = old;
    _putenv_s(name, value.c_str());
  }
  // With no previous value, _putenv_s with an empty string removes the variable, so an unset
  // variable ends unset again.
  ~ScopedVariable() { _putenv_s(name_, previous_ ? previous_->c_str() : ""); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// One TLS handshake with a loopback server that presents the private CA's certificate, the
// client's context made as the gateway dialer makes it; the client's result.
std::error_code Handshake(const PrivatePki& pki, const proxy::protocol::TlsTrust& trust) {
  // Built by the same function the gateway dialer uses. A failure to build it returns
  // invalid_argument, which the untrusted cases' message check would not accept.
  auto client_context = proxy::protocol::MakeClientTlsContext(trust);
  if (!client_context) return std::make_error_code(std::errc::invalid_argument);
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  server_context.use_certificate_chain(asio::buffer(pki.server_pem));
  server_context.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);

  asio::io_context io;
  // Port 0 lets the system pick a free loopback port, which is read back through local_endpoint.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ssl::stream<tcp::socket> server(io, server_context);
  asio::ssl::stream<tcp::socket> client(io, **client_context);
  std::optional<std::error_code> result;
  // The server's handshake result is ignored; only the client's verdict is returned.
  acceptor.async_accept(server.next_layer(), [&](std::error_code ec) {
    if (!ec) server.async_handshake(asio::ssl::stream_base::server, [](std::error_code) {});
  });
  // A connect failure is recorded as the result, so the test sees it rather than a time-out.
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](std::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    client.async_handshake(asio::ssl::stream_base::client,
                           [&](std::error_code handshake) { result = handshake; });
  });
  // Bounds the whole exchange. If no handler set result within 10 s, timed_out is returned.
  io.run_for(10s);
  return result.value_or(std::make_error_code(std::errc::timed_out));
}

TEST(TlsTrustTest, TheSystemRootStoreYieldsCertificates) {
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  // The result is the number of certificates added, and the Windows ROOT store must yield at least
  // one.
  const auto added = AddSystemTrust(store, /*own_ca_follows=*/false);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_GT(*added, 0u);
  // Loading again into the same store: every certificate is already there, which is no error.
  const auto again = AddSystemTrust(store, /*own_ca_follows=*/false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *added);
  X509_STORE_free(store);
  // A null store gives an error rather than a count.
  EXPECT_FALSE(AddSystemTrust(nullptr, true));
}

TEST(TlsTrustTest, APrivateCaIsTrustedOnlyThroughCaFile) {
  const PrivatePki pki;
  ASSERT_FALSE(pki.ca_pem.empty());
  const testing::TempDir dir;
  const std::string ca_file = (dir / "ca.pem").string();
  testing::WriteFile(ca_file, pki.ca_pem);
  // OpenSSL's default locations would find the CA here if they were consulted.
  testing::WriteFile(dir / "cert.pem", pki.ca_pem);

  struct Case {
    const char* name;
    bool with_ca_file;
    bool openssl_environment;
    bool trusted;
  };
  // The cases cross ca_file with OpenSSL's environment variables, and trust must follow ca_file
  // alone.
  for (const Case& c : {Case{"system store alone", false, false, false},
                        Case{"OpenSSL's environment names the CA", false, true, false},
                        Case{"ca_file", true, false, true},
                        Case{"ca_file beside OpenSSL's environment", true, true, true}}) {
    SCOPED_TRACE(c.name);
    // The variables are set only in the environment cases and are restored at the end of each
    // iteration, before the next case runs.
    std::optional<ScopedVariable> file, directory;
    if (c.openssl_environment) {
      file.emplace("SSL_CERT_FILE", ca_file);
      directory.emplace("SSL_CERT_DIR", dir.str());
    }
    const std::error_code result =
        Handshake(pki, proxy::protocol::TlsTrust{c.with_ca_file ? ca_file : std::string()});
    if (c.trusted) {
      EXPECT_FALSE(result) << result.message();
    } else {
      // Refused by the certificate check, not by anything else on the way.
      EXPECT_TRUE(result);
      // Checking the message shows the refusal came from verification, not from a time-out or a
      // connect error.
      EXPECT_NE(result.message().find("certificate verify failed"), std::string::npos)
          << result.message();
    }
  }
}

}  // namespace
}  // namespace maro::platform
