/*
 * Creates a short-lived TLS identity for the host and converts the certificate announced by the
 * plugin to PEM, both with OpenSSL. The two entry points are independent and share no state. Each
 * holds its main OpenSSL objects in owning pointers, so an early error return frees them, and
 * writes its result into a memory BIO that BioText copies out.
 */
#include "client_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/format.h"

namespace plugin_host {
namespace {

// Takes the OpenSSL free function as a template argument, so the owning pointers need not store
// one.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

base::Error SslError(std::string_view what) { return base::Errorf("%s failed", what); }

// The data pointer refers to the BIO's own buffer, so the text has to be copied before the BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so `ext` is freed whether or not adding worked.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<ClientIdentity> GenerateClientIdentity() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SslError("generating the client key"));
  Cert cert(X509_new());
  if (!cert) return base::Fail(SslError("X509_new"));
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise need a
  // leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a minute in the past tolerates a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("plugin-host"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is a copy of the subject, so both name entries must be in place first.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The plugin trusts exactly this certificate, so it is its own authority.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return base::Fail(SslError("adding certificate extensions"));
  }
  // The signature covers all fields and extensions, so signing comes last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Fail(SslError("signing the client certificate"));
  }
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return base::Fail(SslError("writing PEM"));
  }
  return ClientIdentity{BioText(cert_bio.get()), BioText(key_bio.get())};
}

base::Result<std::string> ServerCertPem(std::string_view field) {
  if (field.empty()) return base::Fail(base::Error::New("the plugin announced no certificate"));
  std::string padded(field);
  // Restores the padding that was left off: 10 characters get 2 signs, 12 get none.
  size_t pad = (4 - padded.size() % 4) % 4;
  padded.append(pad, '=');
  std::string der(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return base::Fail(base::Error::New("server certificate is not valid base64"));
  // EVP_DecodeBlock counts padding as zero bytes. With 10 characters padded to 12 it reports 9,
  // and taking off 2 leaves the real 7.
  der.resize(static_cast<size_t>(n) - pad);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the separate `p`.
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(base::Error::New("server certificate does not parse"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) return base::Fail(SslError("writing PEM"));
  return BioText(bio.get());
}

}  // namespace plugin_host
