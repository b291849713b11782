#include "runtime/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/thread_signals.h"
#include "runtime/log/contextual_attributes.h"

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

// Lines of many threads, through the same logger, through loggers derived
// from it and through a separately made logger on the same stream, must each
// arrive whole.
TEST(Concurrency, LinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  {
    JsonLoggerOptions options;
    options.fd = fds[1];
    auto root = NewJsonLogger(std::move(options));
    int other_fd = ::dup(fds[1]);
    JsonLoggerOptions other_options;
    other_options.fd = other_fd;
    auto other = NewJsonLogger(std::move(other_options));
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long enough that a line is written in more than one piece if the
    // writes were not serialised.
    const std::string payload(6000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto logger = t % 3 == 0 ? root : t % 3 == 1 ? root->With({"thread", t}) : other;
        for (int i = 0; i < kLines; ++i) {
          logger->Info("line", {"t", t, "i", i, "payload", payload});
        }
      });
    }
    for (auto& th : threads) th.join();
    ::close(fds[1]);
    ::close(other_fd);
    reader.join();
    ::close(fds[0]);

    auto lines = base::Split(received, '\n');
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
      ASSERT_EQ(j["payload"], payload);
      seen.emplace(j["t"].get<int>(), j["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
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
