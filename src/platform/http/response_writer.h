// What a handler writes its answer through, and the handler interfaces that
// the router and the resource-call adapter serve requests with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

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

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A Handler that calls a function.
class HandlerFuncAdapter : public Handler {
 public:
  explicit HandlerFuncAdapter(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<HandlerFuncAdapter>(std::move(fn));
}

}  // namespace platform::http
