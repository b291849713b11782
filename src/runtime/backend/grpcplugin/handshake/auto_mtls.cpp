/*
 * Builds a key and a certificate with OpenSSL and turns them into the text and byte forms that the
 * TLS set-up uses. GenerateServerCertificate fills one X509 object field by field, signs it last,
 * then writes it as PEM and DER and the key as PEM. CertificatesOf and Base64NoPad work apart from
 * it, on strings alone. No state is kept between calls, and what the owning pointers hold is freed
 * on every early return.
 */
#include "runtime/backend/grpcplugin/handshake/auto_mtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace runtime::backend::grpcplugin::handshake {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

constexpr char kOrganization[] = "Halvern plugin";

// BIO_get_mem_data only lends a pointer into the BIO's buffer, so the bytes are copied out by
// length while the BIO is still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

base::Error SslError(const char* what) { return base::Error::New(std::string(what) + " failed"); }

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not adding it worked.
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

base::Result<ServerCertificate> GenerateServerCertificate() {
  PKey key(EVP_EC_gen("P-521"));
  if (!key) return base::Fail(SslError("generating the P-521 key"));

  Cert cert(X509_new());
  if (!cert) return base::Fail(SslError("creating the certificate"));
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);

  // Serial: a random number below 2^128.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
    return base::Fail(SslError("random serial"));
  // The bytes are read as an unsigned big-endian number, so the serial is never negative. It is
  // written into the certificate's own serial field, which leaves nothing more to free.
  Bn serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Fail(SslError("setting the serial number"));
  }

  // Both times are offsets in seconds from now. Starting 30 seconds back lets a peer whose clock
  // is slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  // 262980 hours are 30 years of 365.25 days, or 946728000 seconds, which fits even a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 262980L * 3600L);

  // This name belongs to the certificate, so the entries below edit the subject in place. The
  // issuer is set as a copy of it and must therefore come after both entries.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  if (!AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return base::Fail(SslError("adding certificate extensions"));
  }
  // The signature covers the fields set above, so a change made after this step would invalidate
  // it. X509_sign returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) {
    return base::Fail(SslError("signing the certificate"));
  }

  ServerCertificate out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  // Secure memory: the key's text is wiped when the buffer is freed.
  Bio key_bio(BIO_new(BIO_s_secmem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return base::Fail(SslError("encoding the certificate"));
  }
  // The "EC PRIVATE KEY" block holds the key in its SEC 1 form.
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return base::Fail(SslError("encoding the key"));
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate variable p.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return base::Fail(SslError("encoding the certificate as DER"));
  out.cert_der.resize(static_cast<size_t>(der_len));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

std::string CertificatesOf(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Bio out(BIO_new(BIO_s_mem()));
  for (;;) {
    // Blocks of other types, such as keys, are skipped by the reader. It returns null at the end
    // of the input and also at a certificate it cannot parse, so the certificates before that one
    // are kept and later ones are not reached.
    Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    PEM_write_bio_X509(out.get(), cert.get());
  }
  return BioText(out.get());
}

std::string Base64NoPad(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four six-bit indexes: "Man" is 0x4D616E and gives "TWFu".
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three, the missing low bits being zero:
  // "M" becomes "TQ" and "Ma" becomes "TWE".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace runtime::backend::grpcplugin::handshake
