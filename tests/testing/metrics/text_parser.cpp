/*
 * Turns a metrics text payload back into metric families and stops with an error at the first line
 * that breaks the format. ParseText splits the payload into lines and opens a family at each HELP
 * line. It hands sample lines to ParseSample, which walks them with a LineReader cursor and
 * decodes them through Unescape and ParseValue. A plain sample becomes one metric, while a
 * histogram's samples go through a HistogramBuilder that keeps state from line to line and merges
 * them into one metric per series. The order HELP, TYPE, samples is therefore required within a
 * family.
 */
#include "testing/metrics/text_parser.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/format.h"

namespace platform::metrics::testing {

namespace {

// One sample line after parsing. Label values are already unescaped, stay in the order written,
// and no label name occurs twice.
struct Sample {
  std::string name;
  std::vector<LabelPair> labels;
  double value = 0;
  // The value as spelled in the line, kept so that CountOf can quote it in its error.
  std::string value_text;
};

// A cursor over one line. It holds a view and hands out views into the same text, so that text
// must outlive both the reader and its results.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  // Yields a NUL at the end of the line, so Eat of an ordinary character simply fails there. Code
  // that eats whatever it peeked has to check AtEnd first, or the NUL would match and push the
  // cursor past the end.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Takes the longest run that forms a name; an empty result means no name starts here. Digits may
  // not come first and colons count only outside labels: "a9:b" is read whole as a metric name but
  // as "a9" for a label.
  std::string_view Name(bool label) {
    size_t start = i_;
    while (!AtEnd()) {
      char c = s_[i_];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                (!label && c == ':') || (i_ > start && c >= '0' && c <= '9');
      if (!ok) break;
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  std::string_view Rest() {
    auto r = s_.substr(i_);
    i_ = s_.size();
    return r;
  }
  // Stops in front of `c` without consuming it, or takes the rest of the line when `c` does not
  // occur.
  std::string_view Until(char c) {
    size_t start = i_;
    while (!AtEnd() && s_[i_] != c) ++i_;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Decodes backslash escapes in one pass. `quoted` selects the rules for label values, where \" is
// an escape, over those for help text, where it is not.
base::Result<std::string> Unescape(std::string_view s, bool quoted) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // ParseSample already ends a raw value at its first bare quote, so for its input this check is
    // a second guard.
    if (quoted && s[i] == '"') return base::Fail(base::Errorf("unescaped quote"));
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the escaped character, so a pair is consumed together: two backslashes followed
    // by n give one backslash and an n, not a newline.
    if (++i == s.size()) return base::Fail(base::Errorf("dangling backslash"));
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case '"':
        if (quoted) {
          out += '"';
          break;
        }
        [[fallthrough]];
      default:
        return base::Fail(base::Errorf("unknown escape \\%s", std::string(1, s[i])));
    }
  }
  return out;
}

// Infinity and NaN are accepted in these three spellings only. The character check keeps out what
// strtod would also take, such as "inf", "nan", hexadecimal numbers and leading blanks.
base::Result<double> ParseValue(std::string_view s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  std::string text(s);
  if (text.empty() || text.find_first_not_of("0123456789.e+-") != std::string::npos) {
    return base::Fail(base::Errorf("bad value %q", text));
  }
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The character check lets through texts like "1-2", where strtod stops after the 1; requiring
  // it to reach the end rejects them.
  if (end != text.c_str() + text.size()) return base::Fail(base::Errorf("bad value %q", text));
  return v;
}

// Reads name, optional {labels}, one space, value, and optionally one space and a timestamp. Each
// part is consumed in turn, so whatever is left at the end is an error.
base::Result<Sample> ParseSample(std::string_view line) {
  LineReader r(line);
  Sample s;
  s.name = std::string(r.Name(false));
  if (s.name.empty()) return base::Fail(base::Errorf("missing metric name"));
  if (r.Eat('{')) {
    // Testing for the closing brace first accepts an empty label set, and also a comma right
    // before the brace.
    while (!r.Eat('}')) {
      std::string name(r.Name(true));
      if (name.empty()) return base::Fail(base::Errorf("missing label name"));
      if (!r.Eat('=') || !r.Eat('"')) return base::Fail(base::Errorf("expected =\" after label"));
      // A value ends at the first quote not escaped by a backslash.
      std::string raw;
      while (true) {
        if (r.AtEnd()) return base::Fail(base::Errorf("unterminated label value"));
        char c = r.Peek();
        r.Eat(c);
        if (c == '"') break;
        raw += c;
        // The character after a backslash is taken along unseen, so an escaped quote does not end
        // the value. Both stay in `raw` for Unescape to decode.
        if (c == '\\') {
          if (r.AtEnd()) return base::Fail(base::Errorf("unterminated label value"));
          char next = r.Peek();
          r.Eat(next);
          raw += next;
        }
      }
      auto value = Unescape(raw, true);
      if (!value) return base::Fail(value.error());
      for (const LabelPair& l : s.labels) {
        if (l.name == name) return base::Fail(base::Errorf("label %s twice", name));
      }
      s.labels.push_back({name, *value});
      if (r.Eat(',')) continue;
      // The brace is only peeked at here; the loop condition consumes it.
      if (r.Peek() != '}') return base::Fail(base::Errorf("expected , or }"));
    }
  }
  if (!r.Eat(' ')) return base::Fail(base::Errorf("expected a space before the value"));
  s.value_text = std::string(r.Until(' '));
  auto v = ParseValue(s.value_text);
  if (!v) return base::Fail(v.error());
  s.value = *v;
  if (r.Eat(' ')) {
    // The timestamp is checked for its characters and then dropped, as Sample has no place for it.
    auto ts = r.Rest();
    if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) {
      return base::Fail(base::Errorf("bad timestamp"));
    }
  }
  if (!r.AtEnd()) return base::Fail(base::Errorf("trailing text"));
  return s;
}

// Counts are written as float values; they must still be whole and not negative.
base::Result<uint64_t> CountOf(const Sample& s) {
  // Written as a negated comparison so that NaN fails too. "3" and "3e0" both pass as 3, "2.5"
  // does not.
  if (!(s.value >= 0) || std::isinf(s.value) || s.value != std::trunc(s.value)) {
    return base::Fail(base::Errorf("count %q is not a whole number", s.value_text));
  }
  return static_cast<uint64_t>(s.value);
}

// Collects one histogram family's samples series by series.
class HistogramBuilder {
 public:
  // Takes the samples of a series in the order buckets, +Inf bucket, _sum, _count, and fills
  // metrics.back() in place. Buckets le="1" with 2 and le="+Inf" with 3, then _sum 4.5 and _count
  // 3, give one metric with the single bucket {1, 2}, sum 4.5 and count 3.
  base::Error Add(const std::string& family, const Sample& s, std::vector<Metric>& metrics) {
    std::vector<LabelPair> labels;
    std::optional<std::string> le;
    for (const LabelPair& l : s.labels) {
      // Without `le`, all buckets of a series share the same labels, which is what identifies the
      // series. On _sum and _count an `le` stays an ordinary label.
      if (l.name == "le" && s.name == family + "_bucket") {
        le = l.value;
      } else {
        labels.push_back(l);
      }
    }
    // A series starts with the first sample, with a change of labels, or after a completed _count.
    // Series cannot interleave, because the previous one must be done by then.
    if (metrics.empty() || metrics.back().labels != labels || done_) {
      if (!metrics.empty() && !done_) return base::Errorf("series of %s left unfinished", family);
      for (const Metric& m : metrics) {
        if (m.labels == labels) return base::Errorf("series of %s written twice", family);
      }
      if (s.name != family + "_bucket")
        return base::Errorf("%s does not start with a bucket", s.name);
      metrics.push_back(MakeMetric(HistogramValue{}, labels));
      done_ = false;
      stage_ = kBuckets;
      // Otherwise the +Inf count of the previous series would make the first bucket of this one
      // look out of place.
      inf_count_.reset();
    }
    HistogramValue& h = metrics.back().histogram;
    if (s.name == family + "_bucket") {
      if (stage_ != kBuckets || inf_count_)
        return base::Errorf("bucket out of place in %s", family);
      if (!le) return base::Errorf("bucket without le in %s", family);
      auto bound = ParseValue(*le);
      if (!bound) return bound.error();
      auto count = CountOf(s);
      if (!count) return count.error();
      // The negated form refuses an equal bound and NaN as well as a smaller one.
      if (!h.buckets.empty() && !(h.buckets.back().upper_bound < *bound)) {
        return base::Errorf("le not increasing in %s", family);
      }
      if (!h.buckets.empty() && h.buckets.back().cumulative_count > *count) {
        return base::Errorf("buckets of %s not cumulative", family);
      }
      if (std::isinf(*bound) && *bound > 0) {
        // A long number such as "1e999" overflows to infinity in strtod; only the literal spelling
        // counts as the last bucket.
        if (*le != "+Inf") return base::Errorf("infinite le written as %q", *le);
        // Kept out of the bucket list. Having a value here also marks the buckets as closed, and
        // _count is compared with it later.
        inf_count_ = *count;
      } else {
        h.buckets.push_back({*bound, *count});
      }
      return {};
    }
    if (!inf_count_) return base::Errorf("series of %s has no +Inf bucket", family);
    if (s.name == family + "_sum") {
      if (stage_ != kBuckets) return base::Errorf("_sum out of place in %s", family);
      h.sum = s.value;
      stage_ = kSum;
      return {};
    }
    if (s.name == family + "_count") {
      if (stage_ != kSum) return base::Errorf("_count before _sum in %s", family);
      auto count = CountOf(s);
      if (!count) return count.error();
      if (*count != *inf_count_) return base::Errorf("_count of %s differs from +Inf", family);
      h.count = *count;
      done_ = true;
      return {};
    }
    return base::Errorf("sample %s does not belong to histogram %s", s.name, family);
  }

  // A family without samples passes here; ParseText reports that case itself.
  bool Finished(const std::vector<Metric>& metrics) const { return metrics.empty() || done_; }

 private:
  enum Stage { kBuckets, kSum };
  Stage stage_ = kBuckets;
  bool done_ = false;
  std::optional<uint64_t> inf_count_;
};

}  // namespace

base::Result<std::vector<MetricFamily>> ParseText(std::string_view payload) {
  std::vector<MetricFamily> out;
  if (payload.empty()) return out;
  // With a final newline guaranteed, the search for '\n' in the loop below finds one for each
  // line.
  if (payload.back() != '\n')
    return base::Fail(base::Errorf("payload does not end with a newline"));

  std::set<std::string> seen;
  bool have_help = false, have_type = false;
  HistogramBuilder hist;
  int line_no = 0;
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("line %d: %w", line_no, err));
  };
  // Checks the family that is being closed. It runs at the next HELP line and at the end of the
  // payload, since only then is it certain that no more samples follow.
  auto finish = [&]() -> base::Error {
    if (out.empty()) return {};
    if (out.back().metrics.empty())
      return base::Errorf("family %s has no samples", out.back().name);
    if (out.back().type == MetricType::kHistogram && !hist.Finished(out.back().metrics)) {
      return base::Errorf("histogram %s ends unfinished", out.back().name);
    }
    return {};
  };

  size_t pos = 0;
  while (pos < payload.size()) {
    size_t nl = payload.find('\n', pos);
    std::string_view line = payload.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (line.empty()) return fail(base::Errorf("empty line"));

    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      bool help = line[2] == 'H';
      // Both prefixes are 7 characters long, so the name starts at the same place for either.
      LineReader r(line.substr(7));
      std::string name(r.Name(false));
      if (name.empty() || !r.Eat(' ')) return fail(base::Errorf("malformed comment line"));
      std::string_view rest = r.Rest();
      if (help) {
        if (base::Error err = finish()) return fail(err);
        if (!seen.insert(name).second) return fail(base::Errorf("family %s written twice", name));
        auto text = Unescape(rest, false);
        if (!text) return fail(text.error());
        out.push_back(MetricFamily{name, *text, MetricType::kUntyped, {}});
        have_help = true;
        have_type = false;
        // Each family starts with fresh histogram state, so nothing carries over from the one
        // before.
        hist = HistogramBuilder();
        continue;
      }
      // `have_help` is tested first because out.back() needs a family to exist. A second TYPE line
      // for a family is refused through `have_type`.
      if (!have_help || out.back().name != name || have_type) {
        return fail(base::Errorf("# TYPE of %s not right after its # HELP", name));
      }
      static const std::map<std::string_view, MetricType> kTypes = {
          {"counter", MetricType::kCounter},
          {"gauge", MetricType::kGauge},
          {"histogram", MetricType::kHistogram},
          {"untyped", MetricType::kUntyped}};
      auto it = kTypes.find(rest);
      if (it == kTypes.end()) return fail(base::Errorf("unknown type %q", rest));
      out.back().type = it->second;
      have_type = true;
      continue;
    }
    if (line.starts_with("#")) return fail(base::Errorf("unexpected comment"));
    if (!have_type) return fail(base::Errorf("sample before # TYPE"));

    auto sample = ParseSample(line);
    if (!sample) return fail(sample.error());
    MetricFamily& family = out.back();
    if (family.type == MetricType::kHistogram) {
      if (base::Error err = hist.Add(family.name, *sample, family.metrics)) return fail(err);
      continue;
    }
    if (sample->name != family.name) {
      return fail(base::Errorf("sample %s inside family %s", sample->name, family.name));
    }
    // Labels must be unique within the family. Histograms skip this, as the builder makes the same
    // check when it opens a series.
    for (const Metric& m : family.metrics) {
      if (m.labels == sample->labels) return fail(base::Errorf("series written twice"));
    }
    family.metrics.push_back(MakeMetric(sample->value, sample->labels));
  }
  if (base::Error err = finish()) return fail(err);
  return out;
}

}  // namespace platform::metrics::testing
