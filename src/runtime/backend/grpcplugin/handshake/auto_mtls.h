// Automatic mutual TLS: a fresh self-signed server certificate for each
// start, and client certificates checked against the host's certificate.
#pragma once

#include <string>

#include "base/error.h"

namespace runtime::backend::grpcplugin::handshake {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;  // SEC 1 form, "EC PRIVATE KEY"
  std::string cert_der;
};

// An ECDSA P-521 key and a self-signed certificate for "localhost", valid
// from 30 seconds ago for 262980 hours, usable as client and server, marked
// as a certificate authority.
base::Result<ServerCertificate> GenerateServerCertificate();

// The PEM blocks of `pem` that hold certificates, re-encoded; empty when
// there is none.
std::string CertificatesOf(const std::string& pem);

// Standard base64 without padding, as the announcement line carries the
// certificate.
std::string Base64NoPad(const std::string& bytes);

}  // namespace runtime::backend::grpcplugin::handshake
