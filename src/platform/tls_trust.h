// The certificates this system trusts for TLS, put into an OpenSSL certificate store. The
// deployment's own CA ("ca_file") is added by the callers afterwards.
//
//   Linux:   OpenSSL's default certificate file and directory, as the distribution sets them
//            up (SSL_CERT_FILE and SSL_CERT_DIR may name others, as for every OpenSSL program).
//   Windows: every certificate of the local machine's "ROOT" system store, which only
//            administrators (and group policy) can add to. OpenSSL's default paths and its
//            environment are never consulted there: a statically built OpenSSL looks under a
//            directory fixed at build time, which may be one that any user can create or write.
#pragma once

#include <openssl/ossl_typ.h>

#include <cstddef>

#include "common/result.h"

namespace maro::platform {

// Adds the system's trusted certificates to store and returns how many certificates it added
// (a certificate the store already holds counts too; a directory that OpenSSL reads on demand
// counts none). own_ca_follows: the caller adds a CA of its own afterwards. Without one, a system
// store that yields no certificate at all is an error on Windows, since nothing could ever be
// verified; a store that can't be opened is always one, with the system's text.
Result<std::size_t> AddSystemTrust(X509_STORE* store, bool own_ca_follows);

}  // namespace maro::platform
