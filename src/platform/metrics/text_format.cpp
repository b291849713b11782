/*
 * Turns gathered families into exposition text. EncodeText calls WriteFamily for each family in
 * the order given, WriteFamily builds the header lines and hands each sample to AppendSample, and
 * numbers pass through FormatFloat. Series and labels are not sorted or checked here, so their
 * order is that of the input.
 */
#include "platform/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace platform::metrics {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return "0";  // also for -0

  // Shortest round-trip digits, taken from the scientific form "d.ddde±X".
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer can't
  // overflow and the error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Keeps the bare digits, so that the point can be placed anew: 0.005 arrives as "5e-03" and
  // becomes digits "5" with exponent -3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  int nd = static_cast<int>(digits.size());
  // 1234567 has exponent 6 and becomes 1.234567e+06, while 100000 has exponent 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // Pads the exponent to two digits, as in 1e+06; three-digit ones are written as they are.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Plain notation: `point` digits before the decimal point.
  int point = exp + 1;
  // For 0.005, point is -2, so two zeros go between "0." and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else if (point >= nd) {
    // For 1500 the digits are "15" and point is 4, so two zeros follow.
    out += digits;
    out.append(point - nd, '0');
  } else {
    // For 12.5 the digits are "125" and point is 2, which splits them into "12" and "5".
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return out;
}

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // Quotes are escaped only inside label values, which they would end; help text runs to the
        // end of its line and keeps them.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// "name{a="x",le="0.5"} value\n"; `extra` is an additional trailing label.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extra_name,
                  std::string_view extra_value, std::string_view value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const LabelPair& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      // Without other labels first is still true, so the extra label gets no leading comma.
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendEscaped(out, extra_value, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

base::Error WriteFamily(std::string& out, const MetricFamily& family) {
  if (family.name.empty()) return base::Errorf("MetricFamily has no name");
  if (family.metrics.empty()) return base::Errorf("MetricFamily has no metrics: %s", family.name);

  // The family is built apart and appended in the last step, so a failed call leaves out as it
  // was.
  std::string text;
  text += "# HELP ";
  text += family.name;
  text += ' ';
  AppendEscaped(text, family.help, false);
  text += "\n# TYPE ";
  text += family.name;
  text += ' ';
  text += TypeName(family.type);
  text += '\n';
  for (const Metric& m : family.metrics) {
    if (family.type != MetricType::kHistogram) {
      AppendSample(text, family.name, "", m.labels, "", "", FormatFloat(m.value));
      continue;
    }
    const HistogramValue& h = m.histogram;
    // Counts are written like any other sample value, so large ones take the
    // exponent form as well; scrapers read every value as a float.
    std::string count = FormatFloat(static_cast<double>(h.count));
    bool infinite_written = false;
    for (const Bucket& b : h.buckets) {
      AppendSample(text, family.name, "_bucket", m.labels, "le", FormatFloat(b.upper_bound),
                   FormatFloat(static_cast<double>(b.cumulative_count)));
      // Overwritten for each bucket, so after the loop it tells whether the last one was infinite.
      // With no buckets it stays false, and the +Inf line below is written from the total count.
      infinite_written = std::isinf(b.upper_bound) && b.upper_bound > 0;
    }
    if (!infinite_written) {
      AppendSample(text, family.name, "_bucket", m.labels, "le", "+Inf", count);
    }
    AppendSample(text, family.name, "_sum", m.labels, "", "", FormatFloat(h.sum));
    AppendSample(text, family.name, "_count", m.labels, "", "", count);
  }
  out += text;
  return {};
}

base::Result<std::string> EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    // One bad family fails the whole encoding, and the text built so far is discarded.
    if (base::Error err = WriteFamily(out, f)) return base::Fail(err);
  }
  return out;
}

}  // namespace platform::metrics
