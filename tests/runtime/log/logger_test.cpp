#include "runtime/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/thread.h"
#include "base/thread_signals.h"
#include "runtime/log/contextual_attributes.h"
#include "runtime/log/line_writer.h"

namespace runtime::log {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-13T21:45:07.123456789Z
const system_clock::time_point kFixedTime =
    system_clock::time_point(seconds(1797198307)) + std::chrono::nanoseconds(123456789);

// An in-memory file that a logger writes to and the test reads back.
class Capture {
 public:
  Capture() : fd_(memfd_create("log-capture", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  std::vector<std::string> Lines() const {
    auto lines = base::Split(Text(), '\n');
    EXPECT_EQ(lines.back(), "") << "output must end with a line feed";
    lines.pop_back();
    return lines;
  }

 private:
  int fd_;
};

std::shared_ptr<Logger> FixedLogger(const Capture& capture, Level threshold = Level::kDebug,
                                    seconds offset = seconds(0)) {
  JsonLoggerOptions options;
  options.threshold = threshold;
  options.fd = capture.fd();
  options.now = [] { return kFixedTime; };
  options.utc_offset = [offset](system_clock::time_point) { return offset; };
  return NewJsonLogger(std::move(options));
}

TEST(LineFormat, ExactLineInUtcAndEastOfUtc) {
  Capture utc, east;
  FixedLogger(utc)->Info("Setting up plugin resources...");
  FixedLogger(east, Level::kDebug, hours(1))->Info("Setting up plugin resources...");
  EXPECT_EQ(utc.Text(),
            "{\"@level\":\"info\",\"@message\":\"Setting up plugin resources...\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\"}\n");
  EXPECT_EQ(east.Text(),
            "{\"@level\":\"info\",\"@message\":\"Setting up plugin resources...\","
            "\"@timestamp\":\"2026-12-13T22:45:07.123456+01:00\"}\n");
}

TEST(LineFormat, Timestamp) {
  const auto midnight = system_clock::time_point(seconds(1797120000));  // 2026-12-13T00:00:00Z
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string want;
  } cases[] = {
      {midnight, seconds(0), "2026-12-13T00:00:00.000000Z"},
      // Cut, not rounded.
      {midnight + std::chrono::nanoseconds(999999999), seconds(0), "2026-12-13T00:00:00.999999Z"},
      {midnight, -(hours(3) + minutes(30)), "2026-12-12T20:30:00.000000-03:30"},
      {midnight + hours(23), hours(5) + minutes(45), "2026-12-14T04:45:00.000000+05:45"},
      // Before 1970 the fraction still counts forward within its second.
      {system_clock::time_point(-std::chrono::microseconds(1)), seconds(0),
       "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLineTimestamp(c.t, c.offset), c.want);
  }
}

TEST(LineFormat, LocalZoneComesFromTheCLibrary) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(LocalUtcOffset(kFixedTime), hours(1));
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalUtcOffset(kFixedTime), seconds(0));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LineFormat, PairsAndFixedKeysInByteOrder) {
  Capture c;
  FixedLogger(c)->Info("m", {"b", 1, "a", "x", "[", true, "0", nullptr, " ", 2.5, 7, "int key"});
  EXPECT_EQ(c.Text(),
            "{\" \":2.5,\"0\":null,\"7\":\"int key\",\"@level\":\"info\",\"@message\":\"m\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"[\":true,\"a\":\"x\",\"b\":1}\n");
}

TEST(LineFormat, Escaping) {
  Capture c;
  FixedLogger(c)->Info("a <b> & \"c\"\n\x01 \xff \u2028 é", {"k\\", std::string("nul\0byte", 8)});
  EXPECT_EQ(c.Text(),
            "{\"@level\":\"info\",\"@message\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\\u0001 "
            "\xEF\xBF\xBD \\u2028 é\",\"@timestamp\":\"2026-12-13T21:45:07.123456Z\","
            "\"k\\\\\":\"nul\\u0000byte\"}\n");
}

TEST(LineFormat, ErrorValueIsItsText) {
  Capture c;
  FixedLogger(c)->Error("failed", {"error", base::Error::New("boom <1>")});
  EXPECT_EQ(c.Text(),
            "{\"@level\":\"error\",\"@message\":\"failed\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"error\":\"boom \\u003c1\\u003e\"}\n");
}

TEST(LineFormat, ExtraValueAtEnd) {
  Capture c;
  auto logger = FixedLogger(c);
  logger->Info("m", {"x"});
  logger->Info("m", {"k", 1, "x"});
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"@level\":\"info\",\"@message\":\"m\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"EXTRA_VALUE_AT_END\":\"x\"}");
  EXPECT_EQ(lines[1],
            "{\"@level\":\"info\",\"@message\":\"m\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"EXTRA_VALUE_AT_END\":\"x\",\"k\":1}");
}

TEST(LineFormat, LastValueOfAKeyWins) {
  Capture c;
  auto logger = FixedLogger(c)->With({"k", 1, "z", "implied"});
  logger->Info("m", {"k", 2});
  logger->Info("m", {"a", 1, "a", 2});
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"@level\":\"info\",\"@message\":\"m\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"k\":2,\"z\":\"implied\"}");
  EXPECT_EQ(lines[1],
            "{\"@level\":\"info\",\"@message\":\"m\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"a\":2,\"k\":1,\"z\":\"implied\"}");
}

TEST(LineFormat, FallbackLineWhenAValueHasNoJsonForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string fallback =
      "{\"@level\":\"warn\",\"@message\":\"m\",\"@timestamp\":\"2026-12-13T21:45:07.123456Z\","
      "\"@warn\":\"logging contained values that don't serialize to json\"}\n";
  struct Case {
    const char* name;
    std::vector<Value> args;
  } cases[] = {
      {"nan", {"a", 1, "bad", nan}},
      {"infinity in a list", {"bad", ValueList{1, -inf}}},
      {"nan in a map", {"bad", ValueMap{{"x", ValueList{nan}}}}},
      {"nan in a record", {"bad", Record{{{"F", nan}}}}},
      {"extra value", {"ok", 1, nan}},
  };
  for (const auto& tc : cases) {
    Capture c;
    FixedLogger(c)->Log(Level::kWarn, "m", tc.args);
    EXPECT_EQ(c.Text(), fallback) << tc.name;
  }
  // An implied pair without JSON form spoils every line of the derived logger.
  Capture c;
  FixedLogger(c)->With({"bad", nan})->Warn("m", {"ok", 1});
  EXPECT_EQ(c.Text(), fallback);
  // A bad value replaced by a later one of the same key is not in the line.
  Capture replaced;
  FixedLogger(replaced)->Warn("m", {"k", nan, "k", 1});
  EXPECT_NE(replaced.Text().find("\"k\":1"), std::string::npos);
}

TEST(Thresholds, WhichCallsWrite) {
  Capture debug, trace, warn;
  for (auto [capture, threshold] :
       {std::pair{&debug, Level::kDebug}, std::pair{&trace, Level::kTrace},
        std::pair{&warn, Level::kWarn}}) {
    auto logger = FixedLogger(*capture, threshold);
    logger->Trace("t");
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    logger->Log(Level::kNoLevel, "none", {});
  }
  auto levels = [](const Capture& c) {
    std::vector<std::string> out;
    for (const auto& line : c.Lines()) out.push_back(nlohmann::json::parse(line)["@level"]);
    return out;
  };
  EXPECT_EQ(levels(debug), (std::vector<std::string>{"debug", "info", "warn", "error"}));
  EXPECT_EQ(levels(trace), (std::vector<std::string>{"trace", "debug", "info", "warn", "error"}));
  EXPECT_EQ(levels(warn), (std::vector<std::string>{"warn", "error"}));
}

TEST(Thresholds, LevelReportsTheThreshold) {
  Capture c;
  struct Case {
    Level threshold, want;
  } cases[] = {
      {Level::kNoLevel, Level::kNoLevel}, {Level::kTrace, Level::kDebug},
      {Level::kDebug, Level::kDebug},     {Level::kInfo, Level::kInfo},
      {Level::kWarn, Level::kWarn},       {Level::kError, Level::kError},
  };
  for (const auto& tc : cases) {
    auto logger = FixedLogger(c, tc.threshold);
    EXPECT_EQ(logger->level(), tc.want);
    EXPECT_EQ(logger->With({"k", 1})->level(), tc.want);
  }
  EXPECT_EQ(New()->level(), Level::kDebug);
  EXPECT_EQ(NewTraceLogger()->level(), Level::kDebug);
  EXPECT_EQ(DefaultLogger()->level(), Level::kDebug);
}

TEST(With, SortsKeepsNewestAndLeavesParentAlone) {
  Capture c;
  auto parent = FixedLogger(c)->With({"b", 1, "a", 1});
  auto child = parent->With({"c", 3, "a", 2, "odd"});
  child->Info("child");
  parent->Info("parent");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"@level\":\"info\",\"@message\":\"child\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"EXTRA_VALUE_AT_END\":\"odd\","
            "\"a\":2,\"b\":1,\"c\":3}");
  EXPECT_EQ(lines[1],
            "{\"@level\":\"info\",\"@message\":\"parent\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"a\":1,\"b\":1}");
}

TEST(FromContext, AppliesContextualAttributes) {
  Capture c;
  auto logger = FixedLogger(c)->With({"a", 1});
  base::Context ctx = WithContextualAttributes(base::Context::Background(), {"b", 2});
  ctx = WithContextualAttributes(ctx, {"a", 3});
  EXPECT_EQ(ContextualAttributesFromContext(ctx).size(), 4u);
  logger->FromContext(ctx)->Info("with");
  logger->FromContext(base::Context::Background())->Info("without");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            nlohmann::json::parse(R"({"@level":"info","@message":"with",
              "@timestamp":"2026-12-13T21:45:07.123456Z","a":3,"b":2})"));
  EXPECT_EQ(nlohmann::json::parse(lines[1]),
            nlohmann::json::parse(R"({"@level":"info","@message":"without",
              "@timestamp":"2026-12-13T21:45:07.123456Z","a":1})"));
}

// Runs `body(0)` to `body(n - 1)` on fibers of one task group, waited for by
// a helper thread: the future is ready once all of them have returned.
std::future<void> RunOnFibers(int n, std::function<void(int)> body) {
  return std::async(std::launch::async, [n, body = std::move(body)] {
    base::TaskGroup group(base::Context::Background());
    for (int i = 0; i < n; ++i) {
      group.Go([&body, i] {
        body(i);
        return base::Error();
      });
    }
    (void)group.Wait();
  });
}

// Lines of many threads or fibers, through the same logger, through loggers
// derived from it and through a separately made logger on the same stream,
// must each arrive whole.
TEST(Concurrency, LinesNeverInterleave) {
  for (bool fibers : {false, true}) {
    SCOPED_TRACE(fibers ? "fibers" : "threads");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    JsonLoggerOptions options;
    options.fd = fds[1];
    auto root = NewJsonLogger(std::move(options));
    int other_fd = ::dup(fds[1]);
    JsonLoggerOptions other_options;
    other_options.fd = other_fd;
    auto other = NewJsonLogger(std::move(other_options));
    constexpr int kWriters = 8;
    constexpr int kLines = 400;
    // Long enough that a line is written in more than one piece if the
    // writes were not serialised.
    const std::string payload(6000, 'p');
    auto write = [&](int t) {
      auto logger = t % 3 == 0 ? root : t % 3 == 1 ? root->With({"thread", t}) : other;
      for (int i = 0; i < kLines; ++i) {
        logger->Info("line", {"t", t, "i", i, "payload", payload});
      }
    };
    if (fibers) {
      RunOnFibers(kWriters, write).wait();
      // Lines of fibers may still be queued.
      ASSERT_TRUE(Flush());
    } else {
      std::vector<std::thread> threads;
      for (int t = 0; t < kWriters; ++t) threads.emplace_back(write, t);
      for (auto& th : threads) th.join();
    }
    ::close(fds[1]);
    ::close(other_fd);
    reader.join();
    ::close(fds[0]);

    auto lines = base::Split(received, '\n');
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
    std::map<int, int> next;  // each writer's lines in the order it wrote them
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
      ASSERT_EQ(j["payload"], payload);
      int t = j["t"].get<int>();
      ASSERT_EQ(j["i"].get<int>(), next[t]++) << "writer " << t;
    }
  }
}

// A pipe whose reader starts when the test says so: until then writers fill
// it and then wait in their writes, as they do on a host that has stopped
// reading standard error.
class StalledPipe {
 public:
  StalledPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~StalledPipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[1]; }

  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
    });
  }

  // Every line read, parsed, once the writers are done. The writer must
  // have been flushed: a queued line would go to a closed descriptor.
  std::vector<nlohmann::json> CloseAndReadLines() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    std::vector<nlohmann::json> out;
    auto lines = base::Split(text_, '\n');
    EXPECT_EQ(lines.back(), "") << "output must end with a line feed";
    lines.pop_back();
    for (const auto& line : lines) {
      out.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
      EXPECT_FALSE(out.back().is_discarded()) << line.substr(0, 200);
    }
    return out;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

// A generous bound that only catches a hang.
constexpr auto kHang = std::chrono::seconds(30);
constexpr char kDroppedMessage[] = "Log lines dropped: standard error was not read in time";

// Fibers go on while nobody reads the stream: debug lines beyond what the
// queue holds are dropped and counted, warnings are all kept, and every line
// that arrives is whole and in its task's order.
TEST(FiberLines, NeverWaitForAReaderThatStopped) {
  StalledPipe pipe;
  JsonLoggerOptions options;
  options.fd = pipe.fd();
  auto logger = NewJsonLogger(std::move(options));
  constexpr int kTasks = 32;
  constexpr int kDebugLines = 200;  // some 2.5 MB in all
  const std::string payload(300, 'p');
  auto tasks = RunOnFibers(kTasks, [&](int t) {
    for (int i = 0; i < kDebugLines; ++i) {
      logger->Debug("AWS call", {"t", t, "i", i, "payload", payload});
    }
    logger->Warn("task done", {"t", t});
  });
  const bool returned = tasks.wait_for(kHang) == std::future_status::ready;
  pipe.StartReading();
  EXPECT_TRUE(returned) << "the fibers waited for the stream's reader";
  tasks.wait();
  ASSERT_TRUE(Flush());

  std::map<int, int> next;
  int warnings = 0;
  int debug = 0;
  uint64_t dropped = 0;
  for (const auto& j : pipe.CloseAndReadLines()) {
    if (j["@message"] == "task done") {
      ++warnings;
    } else if (j["@message"] == kDroppedMessage) {
      EXPECT_EQ(j["@level"], "warn");
      dropped += j["count"].get<uint64_t>();
    } else {
      int t = j["t"].get<int>();
      int i = j["i"].get<int>();
      EXPECT_GE(i, next[t]) << "task " << t;
      next[t] = i + 1;
      ++debug;
    }
  }
  EXPECT_EQ(warnings, kTasks);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(debug + dropped, static_cast<uint64_t>(kTasks * kDebugLines));
}

TEST(FiberLines, DroppedLinesAreReportedOnceTheQueueDrains) {
  Capture c;
  JsonLoggerOptions options;
  options.threshold = Level::kTrace;
  options.fd = c.fd();
  options.now = [] { return kFixedTime; };
  options.utc_offset = [](system_clock::time_point) { return seconds(0); };
  // Any queued debug or trace line is one too many.
  options.writer = LineWriter::New({.max_queued_bytes = 1});
  auto writer = options.writer;
  auto logger = NewJsonLogger(std::move(options));
  RunOnFibers(1, [&](int) {
    logger->Trace("t");
    logger->Debug("d", {"k", 1});
    logger->Debug("d", {"k", 2});
    logger->Info("kept");
  }).wait();
  ASSERT_TRUE(writer->Flush());
  EXPECT_EQ(c.Text(),
            "{\"@level\":\"info\",\"@message\":\"kept\","
            "\"@timestamp\":\"2026-12-13T21:45:07.123456Z\"}\n"
            "{\"@level\":\"warn\",\"@message\":\"Log lines dropped: standard error was not "
            "read in time\",\"@timestamp\":\"2026-12-13T21:45:07.123456Z\",\"count\":3}\n");
}

TEST(FiberLines, WrittenByTheFiberWhenNoThreadStarts) {
  RunOnFibers(1, [](int) {}).wait();  // the fiber workers run already
  Capture c;
  JsonLoggerOptions options;
  options.fd = c.fd();
  options.writer = LineWriter::New({});
  auto logger = NewJsonLogger(std::move(options));
  base::FailNextThreadStartsForTesting(1);
  std::string written_on_return;
  RunOnFibers(1, [&](int) {
    logger->Debug("not lost");
    written_on_return = c.Text();
  }).wait();
  base::FailNextThreadStartsForTesting(0);
  ASSERT_FALSE(written_on_return.empty());
  EXPECT_EQ(nlohmann::json::parse(written_on_return)["@message"], "not lost");
}

// Off a fiber a line is written when the call returns, after the lines that
// fibers queued before it: the last line before the process exits is not
// lost, nor are those before it.
TEST(OtherThreads, LineIsWrittenOnReturnAfterQueuedLines) {
  Capture c;
  auto logger = FixedLogger(c);
  RunOnFibers(8, [&](int t) {
    for (int i = 0; i < 100; ++i) logger->Info("queued", {"t", t, "i", i});
  }).wait();
  logger->Error("last");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["@message"], "last");
}

// A thread that is not a fiber's waits for its line only while the stream
// takes lines; once the stream has taken nothing for the stall time, its
// lines are queued, none lost, and written in order when reading resumes.
TEST(OtherThreads, StopWaitingForAReaderThatStopped) {
  StalledPipe pipe;
  JsonLoggerOptions options;
  options.fd = pipe.fd();
  options.writer = LineWriter::New({.stall = std::chrono::milliseconds(100)});
  auto writer = options.writer;
  auto logger = NewJsonLogger(std::move(options));
  constexpr int kLines = 40;  // five times what a pipe holds
  const std::string payload(8000, 'p');
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) logger->Error("kept", {"i", i, "payload", payload});
  });
  const bool returned = logged.wait_for(kHang) == std::future_status::ready;
  pipe.StartReading();
  EXPECT_TRUE(returned) << "the thread waited for the stream's reader";
  logged.wait();
  ASSERT_TRUE(writer->Flush());
  auto lines = pipe.CloseAndReadLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(lines[i]["i"], i);
    EXPECT_EQ(lines[i]["payload"], payload);
  }
}

// Restores file descriptor 2 when the test ends.
class StderrGuard {
 public:
  StderrGuard() : saved_(::dup(2)) {}
  ~StderrGuard() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Stream, KeepsTheStandardErrorItWasMadeWith) {
  StderrGuard guard;
  Capture before, after;
  ASSERT_GE(::dup2(before.fd(), 2), 0);
  auto logger = New();
  ASSERT_GE(::dup2(after.fd(), 2), 0);
  logger->Info("hello");
  EXPECT_EQ(after.Text(), "");
  auto lines = before.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["@message"], "hello");
}

TEST(Stream, FailedWritesAreIgnored) {
  // A reader that has gone away: without care the write raises SIGPIPE,
  // which ends the process. Written from a thread as it is (SIGPIPE open)
  // and from one that holds SIGPIPE back for good, as the task workers do:
  // either way the thread's signal mask is as before and no SIGPIPE is left
  // pending.
  for (bool blocked_for_good : {false, true}) {
    SCOPED_TRACE(blocked_for_good ? "SIGPIPE held back for good" : "SIGPIPE open");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    JsonLoggerOptions options;
    options.fd = fds[1];
    auto logger = NewJsonLogger(std::move(options));
    bool blocked_after = !blocked_for_good;
    bool pending_after = true;
    std::thread([&] {
      if (blocked_for_good) base::BlockSigpipeOnThisThread();
      logger->Error("lost");
      logger->Error("lost again");
      sigset_t mask, pending;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigpending(&pending);
      blocked_after = sigismember(&mask, SIGPIPE) == 1;
      pending_after = sigismember(&pending, SIGPIPE) == 1;
    }).join();
    ::close(fds[1]);
    EXPECT_EQ(blocked_after, blocked_for_good);
    EXPECT_FALSE(pending_after);
  }

  // A closed descriptor.
  StderrGuard guard;
  ::close(2);
  New()->Error("nowhere");
  SUCCEED();
}

TEST(DefaultLogger, CanBeReplacedForTests) {
  Capture c;
  auto previous = SetDefaultLogger(FixedLogger(c));
  DefaultLogger()->Warn("seen");
  auto mine = SetDefaultLogger(previous);
  EXPECT_EQ(DefaultLogger(), previous);
  EXPECT_EQ(c.Lines().size(), 1u);
}

}  // namespace
}  // namespace runtime::log
