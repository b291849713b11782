// The handler interfaces that the router and the resource-call adapter serve
// requests with.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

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
