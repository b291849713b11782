// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/metrics/family.h"

namespace platform::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value or bucket bound as scrapers expect it: "+Inf", "-Inf",
// "NaN"; otherwise the shortest text that reads back as the same double, in
// plain notation when the decimal exponent is in [-4, 6) and as d.ddde±XX
// (at least two exponent digits) outside it: 1, 0.005, 100000, 1e+06, 1.5e-07.
std::string FormatFloat(double value);

// Appends one family: "# HELP" and "# TYPE" lines, then one line per sample;
// a histogram series as cumulative "_bucket" samples with the label le (the
// last le="+Inf"), then "_sum" and "_count"; every value, counts included,
// in the FormatFloat form. Labels are written in the order given. Fails on a
// family without a name or without series.
base::Error WriteFamily(std::string& out, const MetricFamily& family);

// All families, one after the other.
base::Result<std::string> EncodeText(const std::vector<MetricFamily>& families);

}  // namespace platform::metrics
