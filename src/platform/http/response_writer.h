// What a handler writes its answer through.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "platform/http/header.h"

namespace platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status is fixed may not be sent.
  virtual Header& header() = 0;
  // Appends body bytes. The first write fixes the status at 200 when none was set.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Fixes the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
};

// Implemented by writers that can hand over what was written so far.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

}  // namespace platform::http
