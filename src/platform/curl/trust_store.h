// Where the system's trusted certificate authorities are, found on any Linux
// distribution the way Go's crypto/x509 finds them: SSL_CERT_FILE and
// SSL_CERT_DIR first, then the bundle files the distributions install, then
// their certificate folders. The executable carries no trust of its own and
// does not depend on where the OpenSSL it was built with keeps its store.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace platform::curl {

// Bundle files, in the order they are tried: Debian, Ubuntu and Alpine;
// Fedora, RHEL and Amazon Linux (two forms); openSUSE; older RHEL; Alpine's own.
inline constexpr std::string_view kTrustBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// Folders of certificates (hashed names, as OpenSSL looks them up), tried
// when no bundle file is there; an empty folder does not count.
inline constexpr std::string_view kTrustFolders[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// What a TLS client trusts: a bundle file, a folder list (colon-separated, as
// OpenSSL takes it), or both.
struct TrustStore {
  std::string file;
  std::string folders;
};

// The trust store: SSL_CERT_FILE when set (and then no other file), else the
// first readable bundle file; SSL_CERT_DIR when set (its folders, colon-
// separated), else, only when no file was found, the first existing known
// folder. `root` prefixes every path looked at (tests). An error that names
// every place it looked when there is none.
base::Result<TrustStore> FindTrustStore(const base::LookupEnvFunc& env = base::LookupEnv,
                                        const std::string& root = "");

// The process's trust store, found once on first use (as Go loads the
// system's roots once).
const base::Result<TrustStore>& SystemTrustStore();

}  // namespace platform::curl
