// The client side of a multiplexed plugin connection. The plugin accepts one
// connection and runs a yamux session over it; every gRPC connection is one
// stream of that session. gRPC gets a local Unix socket to dial, and each
// connection it makes there is carried over a new stream, so plain and TLS
// channels work the same way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/scoped_path.h"
#include "base/unique_fd.h"
#include "platform/yamux/session.h"

namespace plugin_host {

class MuxProxy {
 public:
  // Connects to the plugin's socket and starts the session as its client.
  static base::Result<std::unique_ptr<MuxProxy>> Start(const std::string& plugin_socket);
  ~MuxProxy();
  MuxProxy(const MuxProxy&) = delete;
  MuxProxy& operator=(const MuxProxy&) = delete;

  // The local socket path for gRPC to dial.
  const std::string& address() const { return local_path_.Path(); }

 private:
  MuxProxy() = default;
  void AcceptLoop();

  // Destroyed in reverse: the listener closes, then the socket and its
  // directory are removed.
  base::ScopedPath dir_;
  base::ScopedPath local_path_;
  base::UniqueFd listen_fd_;
  std::unique_ptr<platform::yamux::Session> session_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace plugin_host
