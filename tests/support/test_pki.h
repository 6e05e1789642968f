// Certificates for TLS tests, made with OpenSSL's library in a directory of their own: a private
// CA ("ca"), a CA nobody trusts ("other"), and server certificates signed by them:
//   "good"       by ca, for IP 127.0.0.1;
//   "wrongname"  by ca, for IP 192.0.2.1 and the DNS name given;
//   "untrusted"  by other, for IP 127.0.0.1.
// Path("good.pem"), Path("good.key"), Path("ca.pem"), ... name the files (PEM). Certificates
// are valid from a day ago for two days.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace maro::testing {

class TestPki {
 public:
  explicit TestPki(const std::string& wrong_name = "gateway.example") {
    MakeCa("ca", "maro-test-ca");
    MakeCa("other", "other-ca");
    MakeServer("good", "ca", "IP:127.0.0.1");
    MakeServer("wrongname", "ca", "IP:192.0.2.1,DNS:" + wrong_name);
    MakeServer("untrusted", "other", "IP:127.0.0.1");
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // One more server certificate signed by "ca", with an EC P-256 key and basicConstraints
  // CA:FALSE, into dir as name.pem and name.key. san empty: no alternative names.
  void IssueEc(const std::filesystem::path& dir, const std::string& name,
               const std::string& common_name, const std::string& san) {
    Issued server = Make(common_name, &ca_, ++serial_, Key(EVP_EC_gen("P-256")));
    ASSERT_TRUE(server.key && server.cert);
    if (!san.empty()) {
      AddExtension(server.cert.get(), ca_.cert.get(), NID_subject_alt_name, san);
    }
    AddExtension(server.cert.get(), ca_.cert.get(), NID_basic_constraints, "CA:FALSE");
    ASSERT_GT(X509_sign(server.cert.get(), ca_.key.get(), EVP_sha256()), 0);
    Save(dir, name, server);
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;
  struct Issued {
    Key key;
    Cert cert;
  };

  static void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }

  // A new key and a certificate for it named cn, signed by issuer (itself when null).
  static Issued Make(const std::string& cn, const Issued* issuer, long serial, Key key) {
    Issued made{std::move(key), Cert(X509_new())};
    if (!made.key || !made.cert) return made;
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24L * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, made.key.get());
    return made;
  }

  static void Save(const std::filesystem::path& dir, const std::string& name,
                   const Issued& issued) {
    BIO* key = BIO_new_file((dir / (name + ".key")).string().c_str(), "w");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PEM_write_bio_PrivateKey(key, issued.key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr),
              1);
    BIO_free(key);
    BIO* cert = BIO_new_file((dir / (name + ".pem")).string().c_str(), "w");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(PEM_write_bio_X509(cert, issued.cert.get()), 1);
    BIO_free(cert);
  }

  void MakeCa(const std::string& name, const std::string& cn) {
    Issued ca = Make(cn, nullptr, ++serial_, Key(EVP_RSA_gen(2048)));
    ASSERT_TRUE(ca.key && ca.cert);
    AddExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    ASSERT_GT(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()), 0);
    Save(dir_.path(), name, ca);
    if (name == "ca") ca_ = std::move(ca);
    else other_ = std::move(ca);
  }

  void MakeServer(const std::string& name, const std::string& ca, const std::string& san) {
    const Issued& issuer = ca == "ca" ? ca_ : other_;
    Issued server = Make(name, &issuer, ++serial_, Key(EVP_RSA_gen(2048)));
    ASSERT_TRUE(server.key && server.cert);
    AddExtension(server.cert.get(), issuer.cert.get(), NID_subject_alt_name, san);
    ASSERT_GT(X509_sign(server.cert.get(), issuer.key.get(), EVP_sha256()), 0);
    Save(dir_.path(), name, server);
  }

  TempDir dir_;
  Issued ca_;
  Issued other_;
  long serial_ = 0;
};

}  // namespace maro::testing
