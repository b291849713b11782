/*
 * Connects to a proxy and asks it, in SOCKS5, to connect onwards to the target. DialContext checks
 * the network and port before dialling, sets one deadline for the whole exchange and runs
 * Handshake, which goes through greeting, optional login and connect request in strict turn,
 * because each message depends on the reply before it. On success the connection carries the
 * target's stream; a failed handshake closes it, and the cause is wrapped in a network operation
 * error.
 */
#include "runtime/backend/proxy/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "runtime/status/net_error.h"

namespace runtime::backend::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNoAcceptable = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

base::Error Send(platform::http::transport::Conn& conn, const std::vector<uint8_t>& bytes) {
  return conn.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

base::Error Receive(platform::http::transport::Conn& conn, uint8_t* out, size_t n) {
  return platform::http::transport::ReadFull(conn,
                                             std::span<char>(reinterpret_cast<char*>(out), n));
}

}  // namespace

// DialErrorCode searches messages for these texts and for the digits after "unknown code: ", so
// the metric codes depend on the exact wording.
std::string Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return base::Sprintf("unknown code: %d", static_cast<int>(code));
  }
}

Socks5Dialer::Socks5Dialer(std::string proxy_network, std::string proxy_address,
                           std::shared_ptr<platform::http::transport::ContextDialer> forward,
                           std::optional<Socks5Auth> auth,
                           std::chrono::nanoseconds handshake_timeout)
    : proxy_network_(std::move(proxy_network)),
      proxy_address_(std::move(proxy_address)),
      forward_(std::move(forward)),
      auth_(std::move(auth)),
      handshake_timeout_(handshake_timeout) {}

base::Result<std::unique_ptr<platform::http::transport::Conn>> Socks5Dialer::DialContext(
    const base::Context& ctx, std::string_view network, std::string_view address) {
  // Every failure of a dial through the proxy, a target it cannot take
  // included, is one network operation error, so that all of them are
  // labelled by the same rule.
  auto op_error = [&](const base::Error& cause) {
    return base::Error::WithPayload(
        status::NetOpError{.op = "socks connect",
                           .timeout = status::IsTimeoutError(cause) ||
                                      base::HasSuffix(cause.Message(), "i/o timeout")},
        base::Sprintf("socks connect %s %s->%s: %s", proxy_network_, proxy_address_, address,
                      cause.Message()),
        cause);
  };
  // The connect request carries only an address and a port, so the three TCP names are handled
  // alike and other networks are refused before anything is dialled.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(op_error(base::Errorf("network %s not implemented", network)));
  }
  auto hp = platform::http::transport::SplitHostPort(address);
  if (!hp) return base::Fail(op_error(hp.error()));
  auto [host, port_text] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" and "http" fail, and 70000 parses but would not fit the
  // cast to uint16_t below.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return base::Fail(op_error(base::Errorf("address %s: invalid port", address)));
  }

  auto conn = forward_->DialContext(ctx, proxy_network_, proxy_address_);
  if (!conn) return base::Fail(op_error(conn.error()));

  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  // The earlier limit holds: with a 30 s timeout and 10 s left in the call, 10 s. A timeout of
  // zero leaves just the call's own deadline, if it has one.
  if (handshake_timeout_ > std::chrono::nanoseconds::zero()) {
    auto own = base::Clock::now() + handshake_timeout_;
    if (!deadline || own < *deadline) deadline = own;
  }
  (*conn)->SetDeadline(deadline);
  base::Error err;
  {
    // A cancelled call ends the exchange at once by closing the connection.
    platform::http::transport::Conn* raw = conn->get();
    // The registration is scoped to the handshake, so that a later cancel does not close a
    // connection the caller already owns. The raw pointer stays valid because conn outlives the
    // block.
    auto registration = ctx.OnDone([raw] { raw->Close(); });
    err = Handshake(**conn, host, static_cast<uint16_t>(port));
  }
  if (err) {
    (*conn)->Close();
    // Closing the connection from the callback surfaces as an I/O error, so the cancellation is
    // reported in its place. An expired deadline keeps the error the handshake returned.
    if (ctx.Done() && base::Is(ctx.Err(), base::Canceled())) err = ctx.Err();
    return base::Fail(op_error(err));
  }
  (*conn)->SetDeadline(std::nullopt);
  // The deadline is lifted before this, or the caller's own reads and writes would fail once it
  // passed.
  return std::move(*conn);
}

base::Error Socks5Dialer::Handshake(platform::http::transport::Conn& conn, const std::string& host,
                                    uint16_t port) {
  std::vector<uint8_t> greeting = {kVersion, 1, kMethodNone};
  // With credentials both methods are offered and the proxy chooses; they are sent only if it
  // picks the password method.
  if (auth_) greeting = {kVersion, 2, kMethodNone, kMethodUserPass};
  if (auto err = Send(conn, greeting)) return err;
  std::array<uint8_t, 2> choice{};
  if (auto err = Receive(conn, choice.data(), choice.size())) return err;
  if (choice[0] != kVersion) {
    return base::Errorf("unexpected protocol version %d", static_cast<int>(choice[0]));
  }
  if (choice[1] == kMethodNoAcceptable)
    return base::Error::New("no acceptable authentication methods");
  if (choice[1] == kMethodUserPass && auth_) {
    const auto& user = auth_->username;
    const auto& pass = auth_->password;
    // Each length travels in one byte, hence the limit of 255. An empty password is allowed, an
    // empty user name is not.
    if (user.empty() || user.size() > 255 || pass.size() > 255) {
      return base::Error::New("invalid username/password");
    }
    std::vector<uint8_t> req = {kUserPassVersion, static_cast<uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    if (auto err = Send(conn, req)) return err;
    std::array<uint8_t, 2> status{};
    if (auto err = Receive(conn, status.data(), status.size())) return err;
    if (status[0] != kUserPassVersion) {
      return base::Errorf("invalid username/password version %d", static_cast<int>(status[0]));
    }
    if (status[1] != 0) return base::Error::New("username/password authentication failed");
  } else if (choice[1] != kMethodNone) {
    return base::Errorf("unsupported authentication method %d", static_cast<int>(choice[1]));
  }

  std::vector<uint8_t> req = {kVersion, kCmdConnect, 0};
  // Large enough for either family. IP literals go out as 4 or 16 raw bytes; any other host is
  // sent as a name for the proxy to resolve.
  std::array<uint8_t, 16> ip{};
  if (inet_pton(AF_INET, host.c_str(), ip.data()) == 1) {
    req.push_back(kAtypIPv4);
    req.insert(req.end(), ip.begin(), ip.begin() + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) {
    req.push_back(kAtypIPv6);
    req.insert(req.end(), ip.begin(), ip.end());
  } else {
    if (host.empty() || host.size() > 255)
      return base::Errorf("host name too long: %d", host.size());
    req.push_back(kAtypDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto err = Send(conn, req)) return err;

  std::array<uint8_t, 4> head{};
  if (auto err = Receive(conn, head.data(), head.size())) return err;
  if (head[0] != kVersion) {
    return base::Errorf("unexpected protocol version %d", static_cast<int>(head[0]));
  }
  // A refusal ends here with the rest of the reply unread, which does no harm as DialContext then
  // closes the connection.
  if (head[1] != 0) return base::Error::New(Socks5ReplyText(head[1]));
  // Counts the bytes still to come, the address plus two for the port: 6 for IPv4, 18 for IPv6. A
  // name is preceded by its length, so a length of 9 leaves 11.
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      uint8_t len = 0;
      if (auto err = Receive(conn, &len, 1)) return err;
      rest = len + 2u;
      break;
    }
    default:
      return base::Errorf("unknown address type %d", static_cast<int>(head[3]));
  }
  // The bound address is not used but has to be read off, or its bytes would reach the caller as
  // the start of the target's data.
  std::vector<uint8_t> bound(rest);
  return Receive(conn, bound.data(), bound.size());
}

}  // namespace runtime::backend::proxy
