// OpenSSL set up for the whole process before anything else uses it (gRPC's
// mutual TLS, the proxy's TLS dialer, libcurl's AWS calls).
#pragma once

namespace runtime::backend::grpcplugin::handshake {

// Initialises OpenSSL without reading any configuration file: the host's
// openssl.cnf (or the one OPENSSL_CONF names) can activate providers or
// engines of another OpenSSL build, which this process cannot load, and TLS
// would then fail everywhere. OpenSSL's own built-in providers serve every
// TLS connection instead, whatever the host's configuration says. Call first
// thing in main; later initialisations by other libraries, with or without
// configuration, find OpenSSL set up already and change nothing. Returns
// false when OpenSSL cannot be initialised (out of memory).
bool InitTLSLibraryWithoutConfig();

}  // namespace runtime::backend::grpcplugin::handshake
