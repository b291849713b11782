/*
 * Keeps a handler's answer in memory: Write and Flush both go through WriteHeader, whose first
 * call fixes the status and copies the headers.
 */
#include "platform/http/response_recorder.h"

#include "platform/http/sniff.h"

namespace platform::http {

base::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header) {
    // Has to precede WriteHeader, since a type set after the copy would be missing from the
    // snapshot.
    if (header_.entries().count("Content-Type") == 0 && header_.Get("Transfer-Encoding").empty()) {
      header_.Set("Content-Type", DetectContentType(data));
    }
    WriteHeader(200);
  }
  body.append(data);
  return data.size();
}

void ResponseRecorder::WriteHeader(int code) {
  if (wrote_header) return;
  status = code;
  wrote_header = true;
  snapshot_ = header_;
}

void ResponseRecorder::Flush() {
  if (!wrote_header) WriteHeader(200);
  flushed = true;
}

}  // namespace platform::http
