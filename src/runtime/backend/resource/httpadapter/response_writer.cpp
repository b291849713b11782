/*
 * Buffers a handler's output and sends it in messages, the first with status and headers, later
 * ones with body bytes only.
 */
#include "runtime/backend/resource/httpadapter/response_writer.h"

#include <algorithm>

#include "platform/http/sniff.h"
#include "runtime/log/logger.h"

namespace runtime::backend::resource::httpadapter {

base::Result<size_t> callResourceResponseWriter::Write(std::string_view data) {
  if (!wroteHeader) {
    // Exact key: a handler that stored the header raw under another spelling
    // keeps its own value only if it used this one.
    const auto& entries = HeaderMap.entries();
    // Runs on the first write unless WriteHeader came earlier, so the type is guessed from that
    // write's first 512 bytes at most.
    if (entries.find("Content-Type") == entries.end() &&
        HeaderMap.Get("Transfer-Encoding").empty()) {
      HeaderMap.Set("Content-Type", platform::http::DetectContentType(
                                        data.substr(0, std::min<size_t>(512, data.size()))));
    }
    WriteHeader(200);
  }
  Body.append(data);
  return data.size();
}

void callResourceResponseWriter::WriteHeader(int code) {
  // The first status wins; later calls change nothing.
  if (wroteHeader) return;
  Code = code;
  wroteHeader = true;
}

void callResourceResponseWriter::Flush() {
  if (!wroteHeader) WriteHeader(200);
  CallResourceResponse message;
  bool have_message = false;
  // Write "ab", Flush, write "cd", close sends two messages, with bodies "ab" and "cd". Headers
  // are read at the first Flush, so changes after it are not sent.
  if (!sentFirstStream) {
    message.Status = Code;
    message.Headers = HeaderMap.entries();
    message.Body = std::move(Body);
    sentFirstStream = true;
    have_message = true;
  } else if (!Body.empty()) {
    message.Body = std::move(Body);
    have_message = true;
  }
  // A moved-from string has unspecified content, so it is reset before the next write appends.
  Body = std::string();
  if (!have_message) return;
  if (base::Error err = stream.Send(message)) {
    log::DefaultLogger()->Error("Failed to send resource response", {"error", err});
  }
}

}  // namespace runtime::backend::resource::httpadapter
