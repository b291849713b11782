/*
 * Dials TCP, runs a TLS handshake over the socket and hands back a connection that encrypts what
 * it carries. NewTLSDialer fills one SSL_CTX with the trusted roots and the client key pair, and
 * the dialer it returns makes an SSL from that context for each dial. The handshake, reads and
 * writes go through TLSConn::Run, which repeats a non-blocking OpenSSL call until it succeeds,
 * fails or runs out of time. One mutex serializes those calls; closing and setting the deadline do
 * not take it, so they can act while a call waits.
 */
#include "runtime/backend/proxy/tls_dialer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "runtime/config/pem.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::proxy {

namespace {

using platform::http::transport::Conn;

// The most recent OpenSSL error of this thread, emptying the queue.
std::string OpenSSLError() {
  // With errors A, B and C queued, the loop leaves C in `last`; an empty queue leaves 0.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open %s: %s", path, status::ErrnoText(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Adds every certificate of `pem` to `store`; the number added.
int AddCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // The store takes its own reference, so the one held here is released whether or not the add
    // worked.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return added;
}

// Looks at the first PEM block only. AddCertificates skips blocks of other types, so this check is
// what rejects input that starts with, say, a private key.
bool IsCertificateBlock(const std::string& pem) {
  auto block = config::DecodeFirstPemBlock(pem);
  return block && block->type == "CERTIFICATE";
}

// The first certificate in the input is used as the client's own and later ones as its chain, so
// their order matters. OpenSSL's queued errors are dropped in favor of fixed texts.
base::Error UseKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    ERR_clear_error();
    return base::Error::New("tls: failed to find any PEM data in certificate input");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  // No passphrase callback: an encrypted key must not prompt on a terminal.
  static auto no_password = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return base::Error::New("tls: failed to find any PEM data in key input");
  }
  // Further certificates after the first form the chain sent to the proxy.
  for (;;) {
    // Reading goes on from where the first certificate ended. The context takes over each extra
    // certificate, so it is not freed here as in AddCertificates.
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    SSL_CTX_add_extra_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  // The match is checked last because it compares the certificate and key already installed in the
  // context.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return {};
}

// Owns the SSL and the socket. SSL_set_fd does not make the SSL own the descriptor, so the
// destructor frees the SSL and fd_ then closes the socket.
class TLSConn final : public Conn {
 public:
  TLSConn(SSL* ssl, base::UniqueFd fd, std::string remote)
      : ssl_(ssl), fd_(std::move(fd)), remote_(std::move(remote)) {}
  ~TLSConn() override { SSL_free(ssl_); }

  // Runs one non-blocking TLS call under the lock, waiting outside it for
  // the socket; so reading and writing may go on in two threads at once.
  template <class F>
  base::Result<int> Run(std::string_view op, F&& call) {
    // One call per pass: a read with no data ready yields WANT_READ, waits for POLLIN and is tried
    // again. A result of 0 means the connection ended.
    for (;;) {
      if (closed_) return base::Fail(Failure(op, "use of closed network connection"));
      int wait_for = 0;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error also looks at this thread's error queue, so leftovers from an earlier call
        // could turn a plain retry into a failure.
        ERR_clear_error();
        int r = call();
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        // OpenSSL decides the direction to wait for, not `op`: a read may first have to send
        // protocol data, and a write may have to receive some.
        if (e == SSL_ERROR_WANT_READ) {
          wait_for = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          wait_for = POLLOUT;
        } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          if (errno == 0 || errno == EPIPE || errno == ECONNRESET) return 0;
          return base::Fail(Failure(op, status::ErrnoText(errno)));
        } else {
          return base::Fail(Failure(op, OpenSSLError()));
        }
      }
      // The deadline is fetched anew for each wait, so a changed one applies from the next wait
      // on.
      if (auto err = platform::http::transport::WaitFd(fd_.Get(), static_cast<short>(wait_for),
                                                       Deadline(), nullptr, op, "tcp " + remote_)) {
        return base::Fail(err);
      }
    }
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    auto r = Run("read", [&] {
      size_t n = 0;
      return SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1 ? static_cast<int>(n) : 0;
    });
    if (!r) return base::Fail(r.error());
    return static_cast<size_t>(*r);
  }

  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      auto r = Run("write", [&] {
        size_t n = 0;
        return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 ? static_cast<int>(n) : 0;
      });
      if (!r) return r.error();
      // Without this check an ended connection would leave `data` as it is and the loop would make
      // no progress.
      if (*r == 0) return Failure("write", "connection closed");
      // The view moves only after a success, so a retry inside Run offers the same bytes, as
      // OpenSSL demands of a repeated write.
      data.remove_prefix(static_cast<size_t>(*r));
    }
    return {};
  }

  void SetDeadline(std::optional<base::Clock::time_point> deadline) override {
    std::lock_guard lock(deadline_mu_);
    deadline_ = deadline;
  }

  void Close() override {
    // The shutdown wakes a thread polling the socket, and Run then sees closed_. The descriptor
    // stays open until destruction, so its number cannot be reused while another thread still
    // waits on it. A second Close does nothing.
    if (!closed_.exchange(true)) ::shutdown(fd_.Get(), SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  std::optional<base::Clock::time_point> Deadline() {
    std::lock_guard lock(deadline_mu_);
    return deadline_;
  }
  base::Error Failure(std::string_view op, std::string_view text) const {
    return base::Error::New(base::Sprintf("%s tcp %s: %s", op, remote_, text));
  }

  SSL* ssl_;
  base::UniqueFd fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::mutex deadline_mu_;
  std::optional<base::Clock::time_point> deadline_;
};

class TLSDialer final : public platform::http::transport::ContextDialer {
 public:
  TLSDialer(std::shared_ptr<SSL_CTX> ctx, std::string server_name, TLSDialOptions options)
      : ctx_(std::move(ctx)),
        server_name_(std::move(server_name)),
        options_(options),
        tcp_({.timeout = options.timeout, .keep_alive = options.keep_alive}) {}

  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    // The earlier of the context's deadline and the dialer's own wins. It is fixed before the TCP
    // dial, so connecting uses up the same budget: with a timeout of 10 s and 4 s spent
    // connecting, 6 s remain for the handshake. A zero timeout adds no limit here.
    std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    if (options_.timeout > std::chrono::nanoseconds::zero()) {
      auto own = base::Clock::now() + options_.timeout;
      if (!deadline || own < *deadline) deadline = own;
    }
    auto tcp = tcp_.DialContext(ctx, network, address);
    if (!tcp) return base::Fail(tcp.error());
    std::string remote = (*tcp)->RemoteAddr();
    base::UniqueFd fd = (*tcp)->ReleaseFd();

    // Without a configured name the dialed host is expected: "proxy:1080" gives "proxy".
    std::string name = server_name_;
    if (name.empty()) {
      auto hp = platform::http::transport::SplitHostPort(address);
      if (hp) name = hp->first;
    }
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl == nullptr) {
      return base::Fail(base::Errorf("tls: %s", OpenSSLError()));
    }
    // Saved first because the move below empties `fd`. Once `conn` exists it owns both the SSL and
    // the socket, so later returns need no cleanup.
    const int raw_fd = fd.Get();
    auto conn = std::make_unique<TLSConn>(ssl, std::move(fd), remote);
    SSL_set_fd(ssl, raw_fd);
    // The proxy's certificate must name it: as an IP address entry when the
    // expected name is an address (which is then not sent as SNI).
    if (base::IsIPLiteral(name)) {
      // The IP check takes a bare address: "[::1]" has 5 characters, and the 3 from index 1 are
      // "::1".
      if (name.front() == '[') name = name.substr(1, name.size() - 2);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      // The first call sends the name so that the server can choose a certificate; the second
      // makes verification require it.
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    conn->SetDeadline(deadline);
    // Cancelling the context closes the connection, which ends a wait inside Run. `registration`
    // is declared after `conn`, so it is destroyed first.
    auto registration = ctx.OnDone([raw = conn.get()] { raw->Close(); });
    auto done = conn->Run("tls handshake", [&] { return SSL_connect(ssl); });
    if (!done || *done == 0) {
      // The most telling cause is picked first. Run sees a cancellation only as a closed
      // connection, so the context is asked before anything else; a rejected certificate goes
      // ahead of the general TLS error it causes.
      long verify = SSL_get_verify_result(ssl);
      if (ctx.Done() && base::Is(ctx.Err(), base::Canceled())) return base::Fail(ctx.Err());
      if (verify != X509_V_OK) {
        return base::Fail(base::Errorf("tls: failed to verify certificate: %s",
                                       X509_verify_cert_error_string(verify)));
      }
      if (!done) return base::Fail(done.error());
      return base::Fail(base::Error::New("tls handshake: EOF"));
    }
    // The limit was for the dial alone and must not cut off later reads and writes.
    conn->SetDeadline(std::nullopt);
    return conn;
  }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  std::string server_name_;
  TLSDialOptions options_;
  platform::http::transport::TCPDialer tcp_;
};

}  // namespace

base::Result<std::shared_ptr<platform::http::transport::ContextDialer>> NewTLSDialer(
    const config::ClientCfg& cfg, TLSDialOptions options) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(base::Errorf("tls: %s", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // OpenSSL otherwise refuses a repeated write whose buffer has moved, even when the bytes are the
  // same.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());  // new and empty: no system roots

  if (!cfg.RootCAsVals.empty()) {
    for (const auto& pem : cfg.RootCAsVals) {
      if (!IsCertificateBlock(pem)) return base::Fail(base::Error::New("root ca is invalid"));
      if (AddCertificates(store, pem) == 0) {
        return base::Fail(base::Error::New("failed to append CA certificate to pool"));
      }
    }
    if (auto err = UseKeyPair(ctx.get(), cfg.ClientCertVal, cfg.ClientKeyVal)) {
      return base::Fail(err);
    }
  } else if (std::any_of(cfg.RootCAs.begin(), cfg.RootCAs.end(),
                         [](const std::string& path) { return !path.empty(); })) {
    // An unset root variable reads as one empty path; that names no root, so
    // it falls to the error below, which says what is missing.
    for (const auto& path : cfg.RootCAs) {
      auto pem = ReadFile(path);
      if (!pem) return base::Fail(pem.error());
      if (!IsCertificateBlock(*pem)) return base::Fail(base::Error::New("root ca is invalid"));
      if (AddCertificates(store, *pem) == 0) {
        return base::Fail(base::Errorf("failed to append CA certificate %s", path));
      }
    }
    auto cert = ReadFile(cfg.ClientCert);
    if (!cert) return base::Fail(cert.error());
    auto key = ReadFile(cfg.ClientKey);
    if (!key) return base::Fail(key.error());
    // The result is kept instead of returned at once, so the wipe below runs on failure too.
    base::Error err = UseKeyPair(ctx.get(), *cert, *key);
    // The context holds the key now; the text read from the file is wiped.
    OPENSSL_cleanse(key->data(), key->size());
    if (err) return base::Fail(err);
  } else {
    return base::Fail(base::Error::New("one or more root ca are required"));
  }
  return std::shared_ptr<platform::http::transport::ContextDialer>(
      std::make_shared<TLSDialer>(std::move(ctx), cfg.ServerName, options));
}

}  // namespace runtime::backend::proxy
