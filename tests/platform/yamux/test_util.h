// Shared helpers of the yamux tests: connected session pairs, a raw frame
// peer for driving a session with hand-made frames, and payload checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"

namespace platform::yamux::testing {

using namespace std::chrono_literals;

// Deterministic bytes that differ per seed, so that swapped or shifted
// payloads do not compare equal.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A context that ends a test's wait instead of hanging it.
inline base::Context Bounded(std::chrono::milliseconds d = 10s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

// Reads until end of stream.
inline base::Result<std::string> ReadAll(Stream& s, const base::Context& ctx = Bounded()) {
  std::string out;
  std::string buf(40000, '\0');
  for (;;) {
    auto n = s.Read(ctx, buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds d = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Collects a session's diagnostics.
class LogSink {
 public:
  LogFunc Func() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level) + ": " + std::string(message));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::pair<int, int> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

struct Frame {
  Header header;
  std::string body;
};

// The far end of a session, speaking frames by hand.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }

  void Send(const Header& h, std::string_view body = {}) {
    const auto head = EncodeHeader(h);
    std::string bytes(head.data(), head.size());
    bytes.append(body);
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "raw peer send failed";
      off += static_cast<size_t>(n);
    }
  }
  void SendRaw(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next frame, or nullopt at end of connection or after 5 s.
  std::optional<Frame> Recv() {
    std::array<char, kHeaderSize> raw;
    if (!ReadFull(raw.data(), raw.size())) return std::nullopt;
    auto h = DecodeHeader(raw);
    if (!h) return std::nullopt;
    Frame f{*h, {}};
    if (h->type == FrameType::kData && h->length > 0) {
      f.body.resize(h->length);
      if (!ReadFull(f.body.data(), f.body.size())) return std::nullopt;
    }
    return f;
  }

  // The next frame that is not a keep-alive ping.
  std::optional<Frame> RecvSkippingPings() {
    for (;;) {
      auto f = Recv();
      if (!f || f->header.type != FrameType::kPing || !(f->header.flags & kFlagSYN)) return f;
    }
  }

  // Sends a ping and waits for its answer. The session handles frames in the
  // order they arrive, so once the answer is back every frame sent before the
  // ping has been handled. Returns the other frames that came meanwhile.
  std::optional<std::vector<Frame>> Sync(uint32_t ping_id = 0x5e0c) {
    Send(Header{.type = FrameType::kPing, .flags = kFlagSYN, .length = ping_id});
    std::vector<Frame> others;
    for (;;) {
      auto f = Recv();
      if (!f) return std::nullopt;
      if (f->header.type == FrameType::kPing) {
        if ((f->header.flags & kFlagACK) && f->header.length == ping_id) return others;
        continue;
      }
      others.push_back(std::move(*f));
    }
  }

  bool AtEOF() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
};

inline Header StreamHeader(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  return Header{.type = type, .flags = flags, .stream_id = id, .length = length};
}

}  // namespace platform::yamux::testing
