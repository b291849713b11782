#include "runtime/log/logger.h"

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "base/json_writer.h"
#include "runtime/log/contextual_attributes.h"
#include "runtime/log/line_writer.h"
#include "runtime/log/render.h"

namespace runtime::log {

namespace {

using SystemTime = std::chrono::system_clock::time_point;
using Pairs = std::vector<std::pair<std::string, Value>>;

constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kFallbackWarning =
    "logging contained values that don't serialize to json";

constexpr std::string_view kDroppedMessage =
    "Log lines dropped: standard error was not read in time";

// The seams of a logger's lines.
struct Seams {
  JsonLoggerOptions::Clock now;
  JsonLoggerOptions::UtcOffset utc_offset;
  std::string name;

  // The "@timestamp" text of a line logged now.
  std::string Timestamp() const;
  // The warning that `count` lines were dropped.
  std::string DroppedLine(uint64_t count) const;
};

// What a logger and all loggers derived from it share: the stream, the
// writer that orders its lines with every other logger's, and the seams.
struct Output : Seams {
  std::shared_ptr<LineStream> stream;
  std::shared_ptr<LineWriter> writer;
};

std::string KeyText(const Value& key) {
  if (auto s = std::get_if<std::string>(&key.get())) return *s;
  return FormatKey(key);
}

// Applies alternating keys and values to `fields`, the last value of a key
// winning; an odd element at the end is the value of "EXTRA_VALUE_AT_END".
void ApplyArgs(std::map<std::string, const Value*>& fields, std::span<const Value> args) {
  size_t even = args.size() - args.size() % 2;
  for (size_t i = 0; i < even; i += 2) fields[KeyText(args[i])] = &args[i + 1];
  if (even < args.size()) fields[std::string(kExtraValueKey)] = &args[even];
}

// The line with its line feed, or empty when a value has no JSON form.
std::string Encode(const std::map<std::string, const Value*>& fields) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    if (!WriteJsonValue(w, *value)) return {};
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

std::string Seams::Timestamp() const {
  SystemTime t = now ? now() : std::chrono::system_clock::now();
  return FormatLineTimestamp(t, utc_offset ? utc_offset(t) : LocalUtcOffset(t));
}

std::string Seams::DroppedLine(uint64_t count) const {
  const Value level_value(LevelName(Level::kWarn));
  const Value message_value(kDroppedMessage);
  const Value timestamp_value(Timestamp());
  const Value module_value(name);
  const Value count_value(count);
  std::map<std::string, const Value*> fields;
  fields["@level"] = &level_value;
  fields["@message"] = &message_value;
  fields["@timestamp"] = &timestamp_value;
  if (!name.empty()) fields["@module"] = &module_value;
  fields["count"] = &count_value;
  return Encode(fields);
}

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<Output> out, Level threshold, Pairs implied)
      : out_(std::move(out)), threshold_(threshold), implied_(std::move(implied)) {}

  void Log(Level level, std::string_view message, std::span<const Value> args) override {
    if (level < threshold_) return;
    const Value level_value(LevelName(level));
    const Value message_value(message);
    const Value timestamp_value(out_->Timestamp());
    const Value module_value(out_->name);

    std::map<std::string, const Value*> fields;
    fields["@level"] = &level_value;
    fields["@message"] = &message_value;
    fields["@timestamp"] = &timestamp_value;
    if (!out_->name.empty()) fields["@module"] = &module_value;
    for (const auto& [key, value] : implied_) fields[key] = &value;
    ApplyArgs(fields, args);

    std::string line = Encode(fields);
    if (line.empty()) {
      const Value warning(kFallbackWarning);
      std::map<std::string, const Value*> fallback;
      fallback["@level"] = &level_value;
      fallback["@message"] = &message_value;
      fallback["@timestamp"] = &timestamp_value;
      if (!out_->name.empty()) fallback["@module"] = &module_value;
      fallback["@warn"] = &warning;
      line = Encode(fallback);
    }

    // Loggers made separately may share the stream (standard error, through
    // different descriptors): one writer for all keeps their lines whole and
    // in the order they were logged. Debug and trace lines may be dropped
    // when the stream's reader falls far behind.
    out_->writer->Submit(out_->stream, std::move(line), level <= Level::kDebug);
  }

  Level level() const override {
    switch (threshold_) {
      case Level::kTrace:
      case Level::kDebug:
        return Level::kDebug;
      case Level::kInfo:
      case Level::kWarn:
      case Level::kError:
        return threshold_;
      default:
        return Level::kNoLevel;
    }
  }

  std::shared_ptr<Logger> With(std::span<const Value> args) const override {
    std::map<std::string, Value> merged;
    for (const auto& [key, value] : implied_) merged.insert_or_assign(key, value);
    size_t even = args.size() - args.size() % 2;
    for (size_t i = 0; i < even; i += 2) merged.insert_or_assign(KeyText(args[i]), args[i + 1]);
    Pairs implied(merged.begin(), merged.end());
    if (even < args.size()) implied.emplace_back(std::string(kExtraValueKey), args[even]);
    return std::make_shared<JsonLogger>(out_, threshold_, std::move(implied));
  }

  std::shared_ptr<Logger> FromContext(const base::Context& ctx) const override {
    std::vector<Value> attrs = ContextualAttributesFromContext(ctx);
    if (attrs.empty()) return std::make_shared<JsonLogger>(out_, threshold_, implied_);
    return With(std::span<const Value>(attrs));
  }

 private:
  std::shared_ptr<Output> out_;
  Level threshold_;
  Pairs implied_;  // sorted by key, "EXTRA_VALUE_AT_END" possibly last
};

// The process's default logger. A plain mutex rather than
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal lock
// with relaxed order after a load, so a load and a later exchange are not
// ordered for ThreadSanitizer.
struct DefaultLoggerSlot {
  std::mutex mu;
  std::shared_ptr<Logger> logger;

  std::shared_ptr<Logger> load() {
    std::lock_guard lock(mu);
    return logger;
  }
  std::shared_ptr<Logger> exchange(std::shared_ptr<Logger> next) {
    std::lock_guard lock(mu);
    std::swap(logger, next);
    return next;
  }
};

DefaultLoggerSlot& DefaultSlot() {
  // Never destroyed: tasks that outlive main may still log during exit.
  static auto* slot = new DefaultLoggerSlot{.logger = New()};
  return *slot;
}

// The default logger is made while static objects are set up, before main
// and so before anything can redirect standard error.
[[maybe_unused]] const bool kDefaultMadeAtStart = (DefaultSlot(), true);

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    default:
      return "";
  }
}

std::chrono::seconds LocalUtcOffset(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::string FormatLineTimestamp(SystemTime t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  auto local = time_point_cast<microseconds>(floor<microseconds>(t)) + utc_offset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  hh_mm_ss<microseconds> hms{in_day};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  int64_t off = utc_offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>(off / 60 % 60));
    out += buf;
  }
  return out;
}

std::shared_ptr<Logger> NewJsonLogger(JsonLoggerOptions options) {
  auto out = std::make_shared<Output>();
  out->stream = std::make_shared<LineStream>();
  if (options.fd >= 0) {
    out->stream->fd = options.fd;
  } else {
    out->stream->owned.Reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    out->stream->fd = out->stream->owned.Get();
  }
  out->writer = std::move(options.writer);
  if (!out->writer) out->writer = LineWriter::Process();
  out->now = std::move(options.now);
  out->utc_offset = std::move(options.utc_offset);
  out->name = std::move(options.name);
  // The report of dropped lines is written once the queue has drained, so
  // it may outlive the logger: it holds a copy of the seams.
  out->stream->dropped_line = [seams = static_cast<const Seams&>(*out)](uint64_t count) {
    return seams.DroppedLine(count);
  };
  return std::make_shared<JsonLogger>(std::move(out), options.threshold, Pairs{});
}

std::shared_ptr<Logger> New() { return NewJsonLogger({}); }

std::shared_ptr<Logger> NewTraceLogger() {
  JsonLoggerOptions options;
  options.threshold = Level::kTrace;
  return NewJsonLogger(std::move(options));
}

bool Flush() { return LineWriter::Process()->Flush(); }

std::shared_ptr<Logger> DefaultLogger() { return DefaultSlot().load(); }

std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> logger) {
  if (!logger) logger = New();
  return DefaultSlot().exchange(std::move(logger));
}

}  // namespace runtime::log
