/*
 * Parses AWS answers into JSON or XML trees, reads single members out of them, and writes the
 * paging members of list requests. Failure is reported only by the two parsing steps,
 * ParseJsonObject and XmlResult; the member readers after them turn an absent or mistyped member
 * into an empty string, zero, false, nullopt or an empty container. Array, Object and XmlResult
 * hand out pointers, references or handles into the parsed document, so it must outlive their use.
 */
#include "platform/aws/wire.h"

#include <cmath>
#include <ctime>

#include "base/format.h"
#include "base/strings.h"

namespace platform::aws::wire {

base::Result<Json> ParseJsonObject(std::string_view body) {
  if (base::TrimSpace(body).empty()) return Json::object();
  // With exceptions off, a syntax error comes back as a discarded value, so that test comes first;
  // the object test then refuses valid JSON such as [] or 3.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::Error::New("invalid JSON"));
  if (!doc.is_object()) return base::Fail(base::Error::New("JSON document is not an object"));
  return doc;
}

namespace {

// Points into obj rather than copying. A member holding JSON null gives a non-null pointer, so
// callers still have to check the type.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& EmptyObject() {
  // Allocated once and never freed, so references to it stay valid even while static objects are
  // destroyed at exit.
  static const Json* empty = new Json(Json::object());
  return *empty;
}

}  // namespace

// Absent, mistyped and empty all read as ""; use OptStr where the difference matters.
std::string Str(const Json& obj, std::string_view key) {
  return OptStr(obj, key).value_or(std::string());
}

std::optional<std::string> OptStr(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

int32_t Int(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return 0;
  if (m->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. Capping before the cast keeps huge
    // values from wrapping negative: 3000000000 reads as 2147483647. Negative values below
    // INT32_MIN read as 0, and so does a fractional form such as 5.0.
    int64_t v = m->is_number_unsigned()
                    ? static_cast<int64_t>(std::min<uint64_t>(m->get<uint64_t>(), INT32_MAX))
                    : m->get<int64_t>();
    if (v > INT32_MAX || v < INT32_MIN) return 0;
    return static_cast<int32_t>(v);
  }
  return 0;
}

bool Bool(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::vector<const Json*> Array(const Json& obj, std::string_view key) {
  std::vector<const Json*> out;
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  out.reserve(m->size());
  for (const auto& item : *m) out.push_back(&item);
  return out;
}

// Since the result is always an object, lookups can be nested without checks in between.
const Json& Object(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_object()) return EmptyObject();
  return *m;
}

std::map<std::string, std::string> StringMap(const Json& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [k, v] : m->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<std::string> StringArray(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  for (const Json* item : Array(obj, key)) {
    if (item->is_string()) out.push_back(item->get<std::string>());
  }
  return out;
}

std::optional<WallClock::time_point> ParseIso8601(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  s = base::TrimSpace(s);
  int year, mon, day, hour, min, sec;
  if (s.size() < 19) return std::nullopt;
  // Reads exactly n digits and does no bounds check of its own: the length test above covers
  // positions 0 to 18, and the offset branch tests for its six characters first.
  auto digits = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!digits(0, 4, year) || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, min) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return std::nullopt;
  }
  // Kept within the range the clock holds in nanoseconds.
  if (year < 1900 || year > 2200 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 ||
      min > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are accepted
    // but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  // Text that ends without a zone keeps offset 0 and so reads as UTC.
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() >= pos + 6 && s[pos + 3] == ':') {
      int oh, om;
      if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
      offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC whatever the process's time zone, and carries a leap second,
  // 60, into the next minute.
  std::time_t t = timegm(&tm);
  // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00:00+05:30 has
  // offset 330 and becomes 06:30:00 UTC.
  auto tp = WallClock::from_time_t(t) - std::chrono::minutes(offset_minutes);
  return tp + std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(nanos));
}

std::optional<WallClock::time_point> Time(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number()) {
    double secs = m->get<double>();
    // Converting a NaN or an out-of-range double to the clock's integer count would be undefined.
    // 8e9 seconds, some 253 years either side of 1970, still fits 64-bit nanoseconds, which end
    // near 9.2e9 seconds.
    if (!std::isfinite(secs) || std::fabs(secs) > 8e9) return std::nullopt;
    return WallClock::time_point(
        std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(secs)));
  }
  if (m->is_string()) return ParseIso8601(m->get_ref<const std::string&>());
  return std::nullopt;
}

// The node returned is a handle into doc, which the caller owns and must keep alive. For operation
// "ListUsers" it looks for ListUsersResult inside ListUsersResponse.
base::Result<pugi::xml_node> XmlResult(pugi::xml_document& doc, std::string_view body,
                                       std::string_view operation) {
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return base::Fail(base::Errorf("invalid XML: %s", parsed.description()));
  std::string response_name = std::string(operation) + "Response";
  std::string result_name = std::string(operation) + "Result";
  pugi::xml_node response = doc.child(response_name.c_str());
  if (!response) return base::Fail(base::Errorf("no %s element", response_name));
  // A Result element is left out when the operation returns nothing.
  pugi::xml_node result = response.child(result_name.c_str());
  return result ? result : response;
}

// A missing child gives "", because pugixml's null nodes answer with empty text.
std::string XmlStr(pugi::xml_node parent, const char* name) {
  return parent.child(name).text().get();
}

// Unlike XmlStr, tells a missing element (nullopt) from an empty one ("").
std::optional<std::string> XmlOptStr(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.text().get());
}

namespace {

// The paging members in the order the service lists them; `write_max` and
// `write_token` each write one member when it is set.
template <class WriteMax, class WriteToken>
void InModelOrder(const Paging& paging, const WriteMax& write_max, const WriteToken& write_token) {
  if (paging.token_first) {
    write_token();
    write_max();
  } else {
    write_max();
    write_token();
  }
}

}  // namespace

// Presence decides, not value: a page size of 0 or an empty token is still written when set.
void WritePaging(base::JsonWriter& w, const Paging& paging,
                 const std::optional<int32_t>& max_results,
                 const std::optional<std::string>& next_token) {
  InModelOrder(
      paging,
      [&] {
        if (max_results) w.Key(paging.max_results).Int(*max_results);
      },
      [&] {
        if (next_token) w.Key(paging.next_token).String(*next_token);
      });
}

void WritePaging(std::vector<std::pair<std::string, std::string>>& params, const Paging& paging,
                 const std::optional<int32_t>& max_results,
                 const std::optional<std::string>& next_token) {
  InModelOrder(
      paging,
      [&] {
        // Parameters are text, so the size goes in as decimal digits, after whatever params
        // already holds.
        if (max_results) params.emplace_back(paging.max_results, std::to_string(*max_results));
      },
      [&] {
        if (next_token) params.emplace_back(paging.next_token, *next_token);
      });
}

}  // namespace platform::aws::wire
