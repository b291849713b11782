#pragma once

#include <unistd.h>

#include <utility>

namespace base {

// Owns one file descriptor and closes it when destroyed. -1 means none.
// Move-only; Release hands the descriptor over to a caller that closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead. close(2) is
  // not retried on EINTR: on Linux the descriptor is released either way.
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

// A pair of descriptors made together (a pipe, a socket pair).
struct FdPair {
  UniqueFd first;
  UniqueFd second;
};

}  // namespace base
