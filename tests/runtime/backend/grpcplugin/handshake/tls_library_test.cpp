// OpenSSL set up without the host's configuration: a FIPS host's openssl.cnf
// (the fips and base providers activated, the default one not, and every
// algorithm asked to come from fips) named by OPENSSL_CONF must change
// nothing. A process of its own: OpenSSL's set-up happens once per process.
#include "runtime/backend/grpcplugin/handshake/tls_library.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const char* kFipsHostConfig = R"(openssl_conf = openssl_init

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[fips_sect]
activate = 1

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
)";

TEST(TLSLibrary, IgnoresTheHostsOpenSSLConfiguration) {
  auto path = std::filesystem::temp_directory_path() /
              ("nimbrel-openssl-" + std::to_string(::getpid()) + ".cnf");
  std::ofstream(path) << kFipsHostConfig;
  ASSERT_EQ(::setenv("OPENSSL_CONF", path.c_str(), 1), 0);

  ASSERT_TRUE(runtime::backend::grpcplugin::handshake::InitTLSLibraryWithoutConfig());
  // What gRPC and libcurl do later: initialise again, with configuration.
  EXPECT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);

  // The built-in providers serve: digests, and a TLS client context.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(sha256, nullptr);
  EVP_MD_free(sha256);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
  std::filesystem::remove(path);
}

}  // namespace
