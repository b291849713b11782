/*
 * Holds the collectors and an index from family name to description and owner, both guarded by mu_
 * and changed together. Register checks every description before it stores one, so a refused
 * collector leaves no trace. Gather copies the collector list under the lock, runs the collectors
 * without it, then merges their families by name, checks the labels and orders the result. An
 * error at any of these steps fails the whole gathering, so a caller never gets a partial result.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/runtime_collector.h"

namespace platform::metrics {

namespace {

std::string LabelsText(const std::vector<LabelPair>& labels) {
  std::string out = "{";
  for (const LabelPair& l : labels) {
    // A length above 1 means a label already follows the brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += l.name + "=" + base::Quote(l.value);
  }
  return out + "}";
}

// Order of series inside a family: label values in label-name order, byte-wise.
// Series with fewer labels first; a well-formed family never has this case, but
// the order must stay reproducible whatever a collector produces.
bool SeriesLess(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  // Names only break ties between equal values. Two series therefore compare as equal only when
  // all their names and values agree, and sorting puts such series side by side, which the
  // duplicate check in Gather relies on.
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return false;
}

// Sorts the labels in place by name, which puts repeated names next to each other and lets
// SeriesLess compare values position by position. It must therefore run on every series of a
// family before the series are sorted.
base::Error CheckSeries(const MetricFamily& family, Metric& metric) {
  std::sort(metric.labels.begin(), metric.labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  for (size_t i = 0; i < metric.labels.size(); ++i) {
    const LabelPair& l = metric.labels[i];
    // "le" is reserved in histograms because the text output adds a label of that name to each
    // bucket.
    if (!ValidLabelName(l.name) || (family.type == MetricType::kHistogram && l.name == "le")) {
      return base::Errorf("collected metric %q has invalid label name %q", family.name, l.name);
    }
    if (i > 0 && l.name == metric.labels[i - 1].name) {
      return base::Errorf("collected metric %q has duplicate label name %q", family.name, l.name);
    }
    if (!base::ValidUtf8(l.value)) {
      return base::Errorf("collected metric %q has label value %q that is not valid UTF-8",
                          family.name, l.value);
    }
  }
  return {};
}

}  // namespace

base::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Errorf("cannot register a null collector");
  // Called before the lock is taken, so the collector's own code doesn't run under mu_.
  std::vector<Desc> descs = collector->Describe();

  std::lock_guard lock(mu_);
  // Comparing pointers first also catches a repeated collector that describes no families, which
  // the name index could not reveal.
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return base::Error::WithPayload(AlreadyRegistered{collector},
                                    "duplicate metrics collector registration attempted");
  }
  // Finds names repeated within this collector; descs_ can't show them, as nothing is added to it
  // until all checks have passed.
  std::set<std::string_view> names;
  const Collector* duplicate_of = nullptr;
  for (const Desc& d : descs) {
    if (d.error()) return d.error();
    if (!names.insert(d.fq_name()).second) {
      return base::Errorf("collector describes metric %q more than once", d.fq_name());
    }
    auto it = descs_.find(d.fq_name());
    if (it == descs_.end()) continue;
    if (!it->second.desc.SameAs(d)) {
      return base::Errorf(
          "a previously registered descriptor with the same fully-qualified name as %q has "
          "different label names, type or help string",
          d.fq_name());
    }
    // The loop goes on after an equal description, so a later conflict takes precedence: if the
    // first family matches and the second has another help string, the caller gets the plain
    // error, not AlreadyRegistered.
    if (duplicate_of == nullptr) duplicate_of = it->second.owner;
  }
  // One equal description is enough to refuse the collector, even if its other names are new.
  if (duplicate_of != nullptr) {
    std::shared_ptr<Collector> existing;
    // The index holds only a raw owner pointer; the payload needs the shared one, so that the
    // caller can keep the collector alive.
    for (const auto& c : collectors_) {
      if (c.get() == duplicate_of) existing = c;
    }
    return base::Error::WithPayload(AlreadyRegistered{existing},
                                    "duplicate metrics collector registration attempted");
  }
  // The index entries are made before the move below, which leaves collector null.
  for (const Desc& d : descs) descs_.emplace(d.fq_name(), Entry{d, collector.get()});
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const Collector& collector) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == &collector; });
  if (it == collectors_.end()) return false;
  // Releases the names for other collectors while the entry in collectors_ still keeps this one
  // alive.
  std::erase_if(descs_, [&](const auto& kv) { return kv.second.owner == &collector; });
  collectors_.erase(it);
  return true;
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep a collector alive if it is unregistered during the gathering, and a
    // Collect that calls back into the registry doesn't deadlock.
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) {
    if (base::Error err = c->Collect(collected)) return base::Fail(err);
  }

  // Brings families of the same name together. Being stable, the sort keeps them in registration
  // order, so the first registered collector sets the help and type that the others must match.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  std::vector<MetricFamily> out;
  for (MetricFamily& family : collected) {
    if (!ValidMetricName(family.name)) {
      return base::Fail(base::Errorf("collected metric name %q is not valid", family.name));
    }
    if (!out.empty() && out.back().name == family.name) {
      MetricFamily& into = out.back();
      if (into.type != family.type || into.help != family.help) {
        return base::Fail(base::Errorf(
            "collected metric %q has help %q and type %s but should have help %q and type %s",
            family.name, family.help, TypeName(family.type), into.help, TypeName(into.type)));
      }
      std::move(family.metrics.begin(), family.metrics.end(), std::back_inserter(into.metrics));
    } else {
      out.push_back(std::move(family));
    }
  }
  // Runs after merging, so that equal series from different collectors are found as well.
  for (MetricFamily& family : out) {
    for (Metric& m : family.metrics) {
      if (base::Error err = CheckSeries(family, m)) return base::Fail(err);
    }
    std::sort(family.metrics.begin(), family.metrics.end(), SeriesLess);
    for (size_t i = 1; i < family.metrics.size(); ++i) {
      if (family.metrics[i].labels == family.metrics[i - 1].labels) {
        return base::Fail(base::Errorf(
            "collected metric %s %s was collected before with the same name and label values",
            family.name, LabelsText(family.metrics[i].labels)));
      }
    }
  }
  // Empty families are dropped last, so their names, help and types have been checked too.
  std::erase_if(out, [](const MetricFamily& f) { return f.metrics.empty(); });
  return out;
}

// The lambda runs once, and the language makes other threads wait for it, so no caller sees the
// registry before both collectors have been added.
Registry& DefaultRegistry() {
  // Never destroyed: threads still running at exit may update its families.
  static Registry* registry = [] {
    auto* r = new Registry();
    // Neither can fail: the registry is empty and both describe fixed, valid names.
    (void)r->Register(std::make_shared<ProcessCollector>());
    (void)r->Register(std::make_shared<RuntimeCollector>());
    return r;
  }();
  return *registry;
}

}  // namespace platform::metrics
