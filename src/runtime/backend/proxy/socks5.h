// A SOCKS version 5 client (RFC 1928) for the CONNECT command, with the
// user name and password method of RFC 1929. The connection to the proxy
// itself is opened by a forward dialer, so it may be plain TCP or TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/transport/dialer.h"

namespace runtime::backend::proxy {

struct Socks5Auth {
  std::string username;
  std::string password;
};

// The text of a reply code of a CONNECT request: the RFC's descriptions, and
// "unknown code: N" for the others.
std::string Socks5ReplyText(uint8_t code);

class Socks5Dialer final : public platform::http::transport::ContextDialer {
 public:
  // `handshake_timeout` bounds the exchange with the proxy after it is
  // reached, when the context has no earlier deadline; zero for none.
  Socks5Dialer(std::string proxy_network, std::string proxy_address,
               std::shared_ptr<platform::http::transport::ContextDialer> forward,
               std::optional<Socks5Auth> auth, std::chrono::nanoseconds handshake_timeout);

  // Connects to `address` ("host:port") through the proxy. Every failure,
  // an unsupported network or an invalid target included, carries a
  // status::NetOpError ("socks connect").
  base::Result<std::unique_ptr<platform::http::transport::Conn>> DialContext(
      const base::Context& ctx, std::string_view network, std::string_view address) override;

 private:
  base::Error Handshake(platform::http::transport::Conn& conn, const std::string& host,
                        uint16_t port);

  std::string proxy_network_;
  std::string proxy_address_;
  std::shared_ptr<platform::http::transport::ContextDialer> forward_;
  std::optional<Socks5Auth> auth_;
  std::chrono::nanoseconds handshake_timeout_;
};

}  // namespace runtime::backend::proxy
