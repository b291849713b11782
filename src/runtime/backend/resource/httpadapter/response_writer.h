// The response writer of one resource call: buffers status, headers and body
// and turns them into resource-call responses on Flush and close.
#pragma once

#include <string>

#include "platform/http/header.h"
#include "platform/http/response_writer.h"
#include "runtime/backend/call_resource.h"

namespace runtime::backend::resource::httpadapter {

class callResourceResponseWriter final : public platform::http::ResponseWriter,
                                         public platform::http::Flusher {
 public:
  explicit callResourceResponseWriter(CallResourceResponseSender& stream) : stream(stream) {}

  platform::http::Header& header() override { return HeaderMap; }
  base::Result<size_t> Write(std::string_view data) override;
  void WriteHeader(int code) override;
  void Flush() override;
  // Called once after the handler returned: one more Flush.
  void close() { Flush(); }

 private:
  CallResourceResponseSender& stream;
  int Code = 200;
  platform::http::Header HeaderMap;
  std::string Body;
  bool wroteHeader = false;
  bool sentFirstStream = false;
};

}  // namespace runtime::backend::resource::httpadapter
