// Helpers shared by the proxy tests: a captured default logger and the
// exported series of the proxy's histogram.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/metrics/registry.h"
#include "platform/metrics/text_format.h"
#include "runtime/log/logger.h"

namespace runtime::backend::proxy::testing {

// Sends the runtime's default logger to a temporary file while alive.
class CapturedLog {
 public:
  CapturedLog() {
    file_ = std::tmpfile();
    previous_ = log::SetDefaultLogger(log::NewJsonLogger({.fd = fileno(file_)}));
  }
  ~CapturedLog() {
    log::SetDefaultLogger(previous_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<log::Logger> previous_;
};

// The text-format lines of the default registry that contain `needle`.
inline std::string MetricLines(const std::string& needle) {
  auto families = platform::metrics::DefaultRegistry().Gather();
  if (!families) return "gather failed: " + families.error().Message();
  auto text = platform::metrics::EncodeText(*families);
  if (!text) return "encode failed: " + text.error().Message();
  std::istringstream in(*text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out += line + "\n";
  }
  return out;
}

// The count of the histogram series with these labels, 0 when it is absent.
inline int SeriesCount(const std::string& code, const std::string& ds, const std::string& type) {
  std::string key = "halvern_secure_socks_requests_duration_count{code=\"" + code +
                    "\",datasource=\"" + ds + "\",datasource_type=\"" + type + "\"} ";
  std::string lines = MetricLines(key);
  if (lines.empty()) return 0;
  return std::stoi(lines.substr(lines.find(key) + key.size()));
}

}  // namespace runtime::backend::proxy::testing
