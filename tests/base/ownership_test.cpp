#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/scoped_path.h"
#include "base/unique_fd.h"

namespace base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverTheWayOut) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));  // the moved-from owner must not close it
    EXPECT_FALSE(a.Valid());
    EXPECT_TRUE(IsOpen(raw));
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  // Assigning over an owner closes what it held; Release hands it over.
  int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd owner(first);
  owner = UniqueFd(second);
  EXPECT_FALSE(IsOpen(first));
  int released = owner.Release();
  EXPECT_EQ(released, second);
  owner.Reset();
  EXPECT_TRUE(IsOpen(second));
  close(second);
}

TEST(ScopedPathTest, RemovesTheNameItOwns) {
  auto dir = std::filesystem::temp_directory_path() / ("scoped-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "f").string();
  {
    ScopedPath owned_dir(dir.string(), ScopedPath::Kind::kDirectory);
    {
      std::ofstream(file) << "x";
      ScopedPath owned_file(file);
      ScopedPath moved(std::move(owned_file));
      EXPECT_TRUE(owned_file.Empty());
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    std::ofstream(file) << "x";
    ScopedPath kept(file);
    EXPECT_EQ(kept.Release(), file);
  }
  // The directory was not empty, so it stays; the released file stays too.
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
