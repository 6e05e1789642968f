// TLS trust on Linux: OpenSSL's default locations, which the distribution points at its
// certificate bundle and hashed directory.
#include "platform/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace maro::platform {
namespace {

std::size_t CertificatesIn(X509_STORE* store) {
  std::size_t count = 0;
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

}  // namespace

Result<std::size_t> AddSystemTrust(X509_STORE* store, bool /*own_ca_follows*/) {
  if (store == nullptr) return Fail("system trust: no certificate store");
  const std::size_t before = CertificatesIn(store);
  // Missing files are not an error here, as for every OpenSSL program: the directory may be
  // filled later, and the deployment may bring its own CA.
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Fail("system trust: cannot add OpenSSL's default certificate locations");
  }
  const std::size_t after = CertificatesIn(store);
  return after > before ? after - before : 0;
}

}  // namespace maro::platform
