// Writes to a reader that went away fail instead of ending the process, and
// programs the process starts still get the default SIGPIPE.
#include "base/broken_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace base {
namespace {

TEST(BrokenPipeDeathTest, WritesFailAndChildrenKeepTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!HandleBrokenPipes() || !BrokenPipesHandled()) _exit(2);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) _exit(3);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(4);
        // A started program: SIGPIPE ends it, as it would anywhere else.
        pid_t pid = fork();
        if (pid == 0) {
          execl("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 0", static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) _exit(5);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
