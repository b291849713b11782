// A ResponseWriter that keeps everything in memory: for serving in process and
// for tests that look at status, headers and body afterwards.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class ResponseRecorder : public ResponseWriter, public Flusher {
 public:
  Header& header() override { return header_; }
  // Fixes the status at 200 when none was set, first filling in a sniffed
  // "Content-Type" when the handler set none, as a real connection would.
  base::Result<size_t> Write(std::string_view data) override;
  void WriteHeader(int status) override;
  void Flush() override;

  // The headers as they were when the status was fixed; the live headers while
  // it is not.
  const Header& result_header() const { return wrote_header ? snapshot_ : header_; }

  int status = 200;
  std::string body;
  bool flushed = false;
  bool wrote_header = false;

 private:
  Header header_;
  Header snapshot_;
};

}  // namespace platform::http
