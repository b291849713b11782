// A collector whose task cannot start must not leave its senders waiting.
#include "app/client/aws/handoff_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace app::client::aws {
namespace {

size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "failed: %s\n", what.c_str());
  std::_Exit(1);
}

// Runs in a fresh process: no fiber worker or stack exists yet, and an
// address space too tight for either makes the collector's task fail to
// start the way it does when the system is out of memory or threads.
[[noreturn]] void SendersOfACollectorThatCannotStart() {
  alarm(60);  // before the fix every send below waited for good
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  tight.rlim_cur = AddressSpaceInUse() + (1 << 20);
  setrlimit(RLIMIT_AS, &tight);
  Collector<std::string> warnings;
  setrlimit(RLIMIT_AS, &saved);

  warnings.queue().SendUnwatched("a warning");
  base::Error sent = warnings.queue().Send(base::Context::Background(), "another");
  if (!sent || sent.Message().find("cannot start a task") == std::string::npos) {
    Fail("a send returned \"" + (sent ? sent.Message() : std::string()) + "\"");
  }
  base::Error finished = warnings.Finish();
  if (!finished || !base::Is(finished, sent)) Fail("Finish does not report the failure");
  if (!warnings.items().empty()) Fail("items collected without a collector");
  std::fprintf(stderr, "no hang\n");
  std::_Exit(0);
}

TEST(CollectorDeathTest, ATaskThatCannotStartEndsEverySendWithTheError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space up front";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendersOfACollectorThatCannotStart(), testing::ExitedWithCode(0), "no hang");
}

}  // namespace
}  // namespace app::client::aws
