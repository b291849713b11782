/*
 * Turns a log Value into text in two ways: WriteJsonValue streams it into a JSON writer, and
 * FormatKey builds a plain string for use as a key. Both visit the variant held by the Value and
 * call themselves again for the items of lists, maps and records, so nested values are walked
 * depth first. Times, durations, bytes and floating-point numbers go through helpers that share no
 * state. The two walks choose different forms: a duration is an integer of nanoseconds in JSON but
 * a text like "1.5s" in a key.
 */
#include "runtime/log/render.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace runtime::log {

namespace {

// Depends on the type argument, so the static_assert in a visitor's last branch fires only when
// that branch is instantiated. A new alternative in Value::Variant thus stops the build until both
// visitors handle it.
template <class>
inline constexpr bool kAlwaysFalse = false;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // within the second
};

// Both splits round down, not toward zero, so times before 1970 work too: 1 ns before the epoch
// gives the day 1969-12-31 and 23:59:59 with 999999999 ns. Truncation would give a negative time
// of day.
Civil ToCivil(Value::SystemTime t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto in_day = ns - day;
  auto secs = floor<seconds>(in_day);
  hh_mm_ss<seconds> hms{secs};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               (in_day - secs).count()};
}

// ".123" for 123000000 ns: nine digits with trailing zeros trimmed; empty for 0.
std::string TrimmedFraction(int64_t nanos) {
  // Without this return the trimming loop would remove all nine zeros and leave a bare point.
  if (nanos == 0) return "";
  char buf[16];
  // Padding to nine digits keeps the place value: 5000000 ns becomes ".005000000" and then ".005".
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string DateTime(const Civil& c, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", c.year, c.month, c.day, sep,
                c.hour, c.minute, c.second);
  return buf;
}

// The shortest text that reads back as `d`, in %g style with the exponent
// form for exponents below -4 or from 6 up, as a default value formatting
// writes floating-point numbers.
std::string FormatFloatDefault(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // The exponent comes from the scientific text itself: 100000 has exponent 5 and goes on to the
  // fixed form, while 1000000 has 6 and is returned as "1e+06".
  if (d != 0 && (exp < -4 || exp >= 6)) return sci;
  // Nonzero numbers get here only with exponents from -4 to 5, so the fixed form fits the buffer;
  // 1e300 would need 301 characters.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Base64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to `i` keeps the test right for inputs under three bytes, where size() - 3 would wrap
  // around.
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
    // "Man" splits into the 6-bit values 19, 22, 5 and 46, which gives "TWFu".
    uint32_t n = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left. Absent bits count as zero and absent characters become '=': "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FormatRfc3339Nano(Value::SystemTime t) {
  Civil c = ToCivil(t);
  return DateTime(c, 'T') + TrimmedFraction(c.nanos) + "Z";
}

std::string FormatDuration(Value::Duration d) {
  int64_t count = d.count();
  if (count == 0) return "0s";
  bool neg = count < 0;
  // Negating after the cast to unsigned is defined even for the smallest int64_t, whose magnitude
  // does not fit in an int64_t.
  uint64_t u = neg ? -static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
  // dropped.
  auto with_fraction = [](uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    // Digits come off the right end, and keeping starts at the first nonzero one. With v = 1500000
    // and prec = 6, five zeros are skipped, the 5 is kept and v ends as 1, so the result is 1 and
    // ".5".
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) frac.insert(frac.begin(), '.');
    return std::pair<uint64_t, std::string>(v, frac);
  };
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      // The hex escape ends before the 's', which is not a hex digit.
      unit = "\xC2\xB5s";  // micro sign
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [whole, frac] = with_fraction(u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [secs, frac] = with_fraction(u, 9);
    // Larger units are put in front, and smaller ones stay even when zero. 3723.5 s gives "3.5s",
    // then "2m3.5s" from 62 minutes, then "1h2m3.5s"; 60 s gives "1m0s".
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// A false from a nested call is passed straight up, past the EndArray and EndObject calls, so `w`
// is left with open brackets.
bool WriteJsonValue(base::JsonWriter& w, const Value& v) {
  return std::visit(
      [&w](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // The one origin of a false result; the other returns of false only pass it on.
          if (!std::isfinite(x)) return false;
          w.Double(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueList>>) {
          if (!x) {
            w.Null();
            return true;
          }
          w.BeginArray();
          for (const auto& item : *x) {
            if (!WriteJsonValue(w, item)) return false;
          }
          w.EndArray();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueMap>>) {
          if (!x) {
            w.Null();
            return true;
          }
          // std::map keeps its keys in byte order already.
          w.BeginObject();
          for (const auto& [key, item] : *x) {
            w.Key(key);
            if (!WriteJsonValue(w, item)) return false;
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Record>>) {
          if (!x) {
            w.Null();
            return true;
          }
          w.BeginObject();
          // Fields keep the record's order, and nothing here merges names that occur twice.
          for (const auto& [name, item] : x->fields) {
            w.Key(name);
            if (!WriteJsonValue(w, item)) return false;
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.String(Base64(x.data));
        } else if constexpr (std::is_same_v<T, Value::SystemTime>) {
          w.String(FormatRfc3339Nano(x));
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          // A plain count of nanoseconds, without the units that FormatKey writes.
          w.Int(x.count());
        } else if constexpr (std::is_same_v<T, base::Error>) {
          if (x) {
            w.String(x.Message());
          } else {
            w.Null();
          }
        } else {
          static_assert(kAlwaysFalse<T>, "every kind of value needs a JSON form");
        }
        return true;
      },
      v.get());
}

// Has a form for NaN and infinity too, so unlike WriteJsonValue it needs no failure result.
std::string FormatKey(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatDefault(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueList>>) {
          std::string out = "[";
          // A null list gives "[]" just like an empty one, where JSON tells null and [] apart.
          if (x) {
            for (size_t i = 0; i < x->size(); ++i) {
              if (i > 0) out += ' ';
              out += FormatKey((*x)[i]);
            }
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueMap>>) {
          std::string out = "map[";
          if (x) {
            bool first = true;
            for (const auto& [key, item] : *x) {
              if (!first) out += ' ';
              first = false;
              out += key + ":" + FormatKey(item);
            }
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Record>>) {
          if (!x) return "<nil>";
          std::string out = "{";
          for (size_t i = 0; i < x->fields.size(); ++i) {
            if (i > 0) out += ' ';
            // Only the values appear, without the field names: a = 1 and b = 2 become "{1 2}".
            out += FormatKey(x->fields[i].second);
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes are listed as decimal numbers, not as Base64: "hi" becomes "[104 105]".
          std::string out = "[";
          for (size_t i = 0; i < x.data.size(); ++i) {
            if (i > 0) out += ' ';
            out += std::to_string(static_cast<unsigned char>(x.data[i]));
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Value::SystemTime>) {
          Civil c = ToCivil(x);
          return DateTime(c, ' ') + TrimmedFraction(c.nanos) + " +0000 UTC";
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return x ? x.Message() : std::string("<nil>");
        } else {
          static_assert(kAlwaysFalse<T>, "every kind of value needs a text form");
        }
      },
      v.get());
}

}  // namespace runtime::log
