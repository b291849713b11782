/*
 * Finds group IDs, home folders and service ports in line-based text. Each Lookup function loads a
 * whole file through ReadSmallFile and hands the text to its Find counterpart, which does no I/O.
 * Group and user searches share ForEachEntry and pass it a lambda that accepts or skips an entry,
 * while the services format has its own loop. Fields are views into the loaded text, so results
 * leave as owned strings or ints before that text is freed.
 */
#include "base/etc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace base {

namespace {

// A database file larger than this is not one.
constexpr size_t kMaxFile = 16 << 20;

// Lowercases the first letter so the text reads on after a prefix: "No such file or directory"
// becomes "open PATH: no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Result<std::string> ReadSmallFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can pass the limit by at most one buffer before the
    // read is given up; exactly 16 MiB is still accepted.
    if (text.size() > kMaxFile) return Fail(Errorf("read %s: file too large", path));
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `match` with the colon-separated fields of each entry line that has
// at least `min_fields`, until it returns a value.
template <typename Match>
auto ForEachEntry(std::string_view text, size_t min_fields, Match match)
    -> decltype(match(std::vector<std::string_view>{})) {
  // Reused for each line to save allocations; its views point into the caller's text.
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, eol));
    // A last line without a newline leaves nothing behind, which ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    fields.clear();
    for (size_t start = 0;;) {
      size_t colon = line.find(':', start);
      // Without a further colon the count is huge and substr clamps it to the line's end.
      // "wheel:x:10:" gives four fields, the last one empty.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < min_fields || fields[0].empty()) continue;
    // NIS entries name no local user or group.
    if (fields[0].front() == '+' || fields[0].front() == '-') continue;
    // An empty result from `match` moves on to the next line, so the first accepted entry wins.
    if (auto found = match(fields)) return found;
  }
  return std::nullopt;
}

std::optional<long long> ParseInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus, so only the plus is dropped. "+-5" has
  // already failed the digit check, and a value too large for long long fails below.
  std::string_view number = s.front() == '+' ? digits : s;
  long long v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> FindGroupID(std::string_view group_file, std::string_view name) {
  return ForEachEntry(group_file, 4,
                      [&](const std::vector<std::string_view>& f) -> std::optional<std::string> {
                        // An entry with the right name but a malformed GID is skipped, so a later
                        // line of that name can still match.
                        if (f[0] != name || !ParseInteger(f[2])) return std::nullopt;
                        return std::string(f[2]);
                      });
}

Result<std::string> LookupGroupID(std::string_view name, const char* path) {
  auto text = ReadSmallFile(path);
  if (!text) return Fail(text.error());
  if (auto gid = FindGroupID(*text, name)) return *gid;
  return Fail(Error::New(Sprintf("group: unknown group %s", name)));
}

std::optional<std::string> FindUserHome(std::string_view passwd_file, unsigned uid) {
  return ForEachEntry(passwd_file, 7,
                      [&](const std::vector<std::string_view>& f) -> std::optional<std::string> {
                        auto id = ParseInteger(f[2]);
                        // Compared as long long, so a "-1" in the file does not wrap round to
                        // match uid 4294967295.
                        if (!id || *id != static_cast<long long>(uid)) return std::nullopt;
                        return std::string(f[5]);
                      });
}

std::optional<std::string> LookupUserHome(unsigned uid, const char* path) {
  auto text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  return FindUserHome(*text, uid);
}

std::optional<int> FindServicePort(std::string_view text, std::string_view name,
                                   std::string_view protocol) {
  const std::string want = ToLower(name);
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Here a comment may start anywhere in the line, so "http 80/tcp www # web" is cut to the
    // fields "http", "80/tcp" and "www".
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    for (size_t start = 0; start < line.size();) {
      size_t begin = line.find_first_not_of(" \t\r", start);
      if (begin == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t\r", begin);
      fields.push_back(line.substr(begin, end == std::string_view::npos ? end : end - begin));
      start = end == std::string_view::npos ? line.size() : end;
    }
    if (fields.size() < 2) continue;
    size_t slash = fields[1].find('/');
    // The protocol must match exactly, case included; only service names are compared in lower
    // case.
    if (slash == std::string_view::npos || fields[1].substr(slash + 1) != protocol) continue;
    auto port = ParseInteger(fields[1].substr(0, slash));
    if (!port || *port < 0 || *port > 65535) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      // Field 1 is the port and protocol; the name before it and the aliases after it are
      // candidates.
      if (i == 1) continue;
      if (ToLower(fields[i]) == want) return static_cast<int>(*port);
    }
  }
  return std::nullopt;
}

std::optional<int> LookupServicePort(std::string_view name, std::string_view protocol,
                                     const char* path) {
  // An entry in the file takes precedence over the table; an unreadable file is treated like one
  // without the name.
  if (auto text = ReadSmallFile(path)) {
    if (auto port = FindServicePort(*text, name, protocol)) return port;
  }
  // What Go's resolver knows without the file.
  static constexpr struct {
    std::string_view name;
    int port;
  } kWellKnownTCP[] = {{"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},
                       {"https", 443}, {"imap2", 143}, {"imap3", 220}, {"imaps", 993},
                       {"pop3", 110},  {"pop3s", 995}, {"smtp", 25},   {"submissions", 465},
                       {"ssh", 22},    {"telnet", 23}};
  if (protocol == "tcp") {
    // The table's names are lower case, so lowering the wanted name is enough.
    const std::string want = ToLower(name);
    for (const auto& s : kWellKnownTCP) {
      if (s.name == want) return s.port;
    }
  }
  return std::nullopt;
}

}  // namespace base
