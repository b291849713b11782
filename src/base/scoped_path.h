#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace base {

// Owns a name in the file system (a socket, a private directory) and removes
// it when destroyed: unlink for a file, rmdir for a directory. Move-only;
// Release keeps the name in place.
class ScopedPath {
 public:
  enum class Kind { kFile, kDirectory };

  ScopedPath() = default;
  explicit ScopedPath(std::string path, Kind kind = Kind::kFile)
      : path_(std::move(path)), kind_(kind) {}
  ScopedPath(ScopedPath&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), kind_(other.kind_) {}
  ScopedPath& operator=(ScopedPath&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, std::string());
      kind_ = other.kind_;
    }
    return *this;
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() { Remove(); }

  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }

  std::string Release() { return std::exchange(path_, std::string()); }

  // Removes the name now (if still owned); errors are ignored, as when the
  // name is already gone.
  void Remove() {
    if (path_.empty()) return;
    if (kind_ == Kind::kDirectory) {
      ::rmdir(path_.c_str());
    } else {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
  Kind kind_ = Kind::kFile;
};

}  // namespace base
