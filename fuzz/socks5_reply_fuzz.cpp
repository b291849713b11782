// The proxy's side of a SOCKS5 CONNECT: whatever bytes a proxy sends back
// (method choice, authentication status, the reply and its bound address),
// read in pieces of any size, end in a connection exactly when a reading of
// the protocol written out here accepts them, and every failure carries a
// network operation error.
//
// Input: one byte of options (bit 0: user name and password configured;
// bits 1-2: the kind of target; bits 3-5: the size of each read, 0 for all
// at once), then the proxy's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/backend/proxy/socks5.h"
#include "runtime/status/net_error.h"

namespace {

using runtime::backend::proxy::Socks5Auth;
using runtime::backend::proxy::Socks5Dialer;

class ScriptedConn : public platform::http::transport::Conn {
 public:
  ScriptedConn(std::string_view answer, size_t chunk) : answer_(answer), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), answer_.size());
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::copy_n(answer_.data(), n, buf.data());
    answer_.remove_prefix(n);
    return n;
  }
  base::Error Write(std::string_view) override { return {}; }
  void SetDeadline(std::optional<base::Clock::time_point>) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "192.0.2.9:1080"; }

 private:
  std::string_view answer_;
  size_t chunk_;
};

class ScriptedDialer : public platform::http::transport::ContextDialer {
 public:
  ScriptedDialer(std::string_view answer, size_t chunk) : answer_(answer), chunk_(chunk) {}
  base::Result<std::unique_ptr<platform::http::transport::Conn>> DialContext(
      const base::Context&, std::string_view, std::string_view) override {
    return std::make_unique<ScriptedConn>(answer_, chunk_);
  }

 private:
  std::string_view answer_;
  size_t chunk_;
};

// Whether a proxy that sends `b` lets the CONNECT through.
bool Accepts(std::string_view b, bool auth) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() < 2 || at(0) != 5) return false;
  size_t pos = 2;
  if (at(1) == 2 && auth) {
    if (b.size() < 4 || at(2) != 1 || at(3) != 0) return false;
    pos = 4;
  } else if (at(1) != 0) {
    return false;
  }
  if (b.size() < pos + 4 || at(pos) != 5 || at(pos + 1) != 0) return false;
  size_t need = 0;
  switch (at(pos + 3)) {
    case 1:
      need = 4 + 2;
      break;
    case 4:
      need = 16 + 2;
      break;
    case 3:
      if (b.size() < pos + 5) return false;
      need = 1 + at(pos + 4) + 2;
      break;
    default:
      return false;
  }
  return b.size() >= pos + 4 + need;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const bool auth = (options & 1) != 0;
  const size_t chunk = (options >> 3) & 7;
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::string kLongName = std::string(255, 'a') + ":1";
  const std::string targets[] = {"example.test:80", "192.0.2.1:443", "[2001:db8::1]:8080",
                                 kLongName};
  const std::string& target = targets[(options >> 1) & 3];

  std::optional<Socks5Auth> credentials;
  if (auth) credentials = Socks5Auth{"user", "pw"};
  Socks5Dialer dialer("tcp", "192.0.2.9:1080", std::make_shared<ScriptedDialer>(answer, chunk),
                      credentials, std::chrono::nanoseconds::zero());
  auto conn = dialer.DialContext(base::Context::Background(), "tcp", target);
  if (conn.has_value() != Accepts(answer, auth)) std::abort();
  if (!conn && base::As<runtime::status::NetOpError>(conn.error()) == nullptr) std::abort();
  return 0;
}
