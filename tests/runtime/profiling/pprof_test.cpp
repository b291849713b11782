// Every profile the endpoint serves must open in the standard pprof tool,
// with this program's function names in it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "runtime/profiling/contention.h"
#include "runtime/profiling/endpoints.h"
#include "runtime/profiling/heap_sampler.h"
#include "runtime/profiling/server.h"

namespace {

volatile double g_burn_result;

// Kept out of line so that the function has a frame and a name of its own in the profile.
__attribute__((noinline)) void BurnCpuForPprof(std::chrono::milliseconds span) {
  double x = 1;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read only between batches of two million steps, so the samples fall mostly in
    // this loop, and the run may last slightly longer than `span`.
    for (int i = 0; i < 2000000; ++i) x = x * 1.0000001 + 1e-9;
  }
  // Kept so that the loop is not optimised away.
  g_burn_result = x;
}

__attribute__((noinline)) void* AllocateForPprof() {
  auto* p = new std::array<char, 4000>();
  // Tells the compiler that the pointer and the memory behind it are used, so the allocation
  // cannot be dropped.
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

__attribute__((noinline)) void ContendForPprof(runtime::profiling::Mutex& mu) {
  std::lock_guard lock(mu);
  asm volatile("");
}

struct CommandResult {
  // The exit code, or -1 when the command could not be started or did not exit normally.
  int status;
  std::string output;
};

// Reads to the end of the output before pclose waits for the child; a child blocked on a full pipe
// would otherwise not finish.
CommandResult Command(const std::string& cmd) {
  CommandResult r{-1, {}};
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) r.output.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class PprofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("nimbrel-pprof-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "home");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Writes `body` to a file and returns what `pprof -raw` prints for it.
  CommandResult Raw(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool opens it.
    std::ofstream(path, std::ios::binary) << body;
    return RawOf(path.string());
  }

  // What `pprof -raw` prints for a file or a URL.
  CommandResult RawOf(const std::string& source) {
    // The tool needs a writable home and cache; no module is fetched.
    std::string cmd =
        "HOME=" + (dir_ / "home").string() + " GOCACHE=" + (dir_ / "home" / "cache").string() +
        " GOFLAGS=-mod=mod GOPROXY=off " + GO_EXECUTABLE + " tool pprof -raw '" + source + "' 2>&1";
    return Command(cmd);
  }

  static std::filesystem::path dir_;
};

std::filesystem::path PprofTest::dir_;

runtime::profiling::ProfRequest Get(std::string path) {
  runtime::profiling::ProfRequest r;
  r.path = std::move(path);
  return r;
}

TEST_F(PprofTest, EveryProfileOpensWithOurFunctionNames) {
  using namespace runtime::profiling;
  Endpoints eps;
  // A rate of 1 asks for every event, so the few allocations and the single contention below
  // cannot be missed by sampling.
  SetMemProfileRate(1);
  SetMutexProfileFraction(1);
  SetBlockProfileRate(1);

  std::vector<void*> kept;
  for (int i = 0; i < 20; ++i) kept.push_back(AllocateForPprof());
  Mutex mu;
  std::atomic<bool> held{false};
  // The flag is set only once the lock is held. The main thread waits for it, so ContendForPprof
  // meets a locked mutex and has to block for the rest of the 30 ms.
  std::thread holder([&] {
    std::lock_guard lock(mu);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  while (!held) std::this_thread::yield();
  ContendForPprof(mu);
  holder.join();

  // Recording stops here, and what has been recorded must still be served afterwards.
  SetMemProfileRate(0);
  SetMutexProfileFraction(0);
  SetBlockProfileRate(0);

  ProfRequest cpu = Get("/debug/pprof/profile");
  cpu.params.emplace("seconds", "1");
  // Burns for 900 ms on its own thread while Serve collects a one-second profile on this one.
  std::thread burner([] { BurnCpuForPprof(std::chrono::milliseconds(900)); });
  ProfResponse cpu_res = eps.Serve(cpu);
  burner.join();

  struct Case {
    std::string path;
    std::string want;
    std::string body;
  };
  // Only the CPU profile already has its body, because it had to be taken while the burner ran; an
  // empty body means that the loop fetches it.
  std::vector<Case> cases = {
      {"profile", "BurnCpuForPprof", cpu_res.body},
      {"heap", "AllocateForPprof", ""},
      {"allocs", "AllocateForPprof", ""},
      {"delta_heap", "AllocateForPprof", ""},
      {"block", "ContendForPprof", ""},
      {"delta_block", "ContendForPprof", ""},
      {"mutex", "ContendForPprof", ""},
      {"delta_mutex", "ContendForPprof", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.body.empty()) {
      ProfResponse res = eps.Serve(Get("/debug/pprof/" + c.path));
      ASSERT_EQ(res.status, 200);
      c.body = res.body;
    }
    CommandResult run = Raw(c.path + ".pb.gz", c.body);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
  }
  // Freed only after the heap profile was served, as that one has to show these blocks still in
  // use.
  for (void* p : kept) delete static_cast<std::array<char, 4000>*>(p);
}

TEST_F(PprofTest, TheToolFetchesAProfileOverHttp) {
  // The tool's own HTTP client against the profiling server: a CPU profile
  // over a span, on a connection the client keeps alive.
  using namespace runtime::profiling;
  ProfilingServer server(std::make_unique<Endpoints>());
  auto port = server.Listen("");
  // Checked before the threads start: leaving the test with a joinable std::thread would end the
  // process.
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });
  // Longer than the one-second profile, to leave time for the tool to start and connect.
  std::thread burner([] { BurnCpuForPprof(std::chrono::milliseconds(1500)); });
  CommandResult run =
      RawOf(base::Sprintf("http://127.0.0.1:%d/debug/pprof/profile?seconds=1", *port));
  burner.join();
  // Serve runs until the server is stopped, so joining its thread first would wait forever.
  server.Stop();
  serving.join();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("BurnCpuForPprof"), std::string::npos) << run.output;
}

}  // namespace
