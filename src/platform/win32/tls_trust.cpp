// TLS trust on Windows: the local machine's "ROOT" system store, read through the certificate
// store API, each certificate handed to OpenSSL in its DER form.
#include "platform/tls_trust.h"

// OpenSSL's headers before wincrypt.h, which defines X509_NAME and other OpenSSL names as
// macros of its own.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "platform/win32/win_util.h"

#include <wincrypt.h>

namespace maro::platform {
namespace {

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Whether OpenSSL's last error says the store already held the certificate.
bool AlreadyHeld() {
  const unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_X509 &&
         ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

}  // namespace

Result<std::size_t> AddSystemTrust(X509_STORE* store, bool own_ca_follows) {
  if (store == nullptr) return Fail("system trust: no certificate store");
  // Read-only and never created: an absent store is an error, not a new empty one.
  HCERTSTORE opened = ::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"ROOT");
  if (opened == nullptr) {
    return Fail("system trust: open the certificate store ROOT: " + win32_impl::LastErrorText());
  }
  const std::unique_ptr<void, StoreCloser> system(opened);

  std::size_t added = 0;
  std::size_t unreadable = 0;
  // The enumeration frees the previous context when it is handed the next one; the count of
  // certificates a store can hold bounds the loop.
  for (PCCERT_CONTEXT context = ::CertEnumCertificatesInStore(opened, nullptr); context != nullptr;
       context = ::CertEnumCertificatesInStore(opened, context)) {
    if (context->dwCertEncodingType != X509_ASN_ENCODING || context->pbCertEncoded == nullptr) {
      ++unreadable;
      continue;
    }
    const unsigned char* der = context->pbCertEncoded;
    std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (!certificate) {
      // One certificate OpenSSL can't parse does not make the others untrustworthy.
      ERR_clear_error();
      ++unreadable;
      continue;
    }
    if (X509_STORE_add_cert(store, certificate.get()) == 1 || AlreadyHeld()) {
      ++added;
    } else {
      ++unreadable;
    }
    ERR_clear_error();
  }
  const DWORD ended = ::GetLastError();
  if (ended != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && ended != ERROR_NO_MORE_FILES &&
      ended != ERROR_SUCCESS) {
    return Fail("system trust: read the certificate store ROOT: " + win32_impl::ErrorText(ended));
  }
  if (added == 0 && !own_ca_follows) {
    return Fail("system trust: the certificate store ROOT holds no usable certificate (" +
                std::to_string(unreadable) + " unreadable) and no \"ca_file\" is set");
  }
  return added;
}

}  // namespace maro::platform
