#include "runtime/backend/grpcplugin/handshake/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace runtime::backend::grpcplugin::handshake {

bool InitTLSLibraryWithoutConfig() {
  // Configuration loading runs once per process: taking the "no
  // configuration" path first settles it for every later caller.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace runtime::backend::grpcplugin::handshake
