// Records of a resource call: an HTTP-like request from the host to the
// plugin's resource API, and the answer the handler sends back through a
// sender, one or more pieces.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/header.h"
#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

// Header names to all their values, keys exactly as the host sent them (not
// canonicalised, so two spellings of one name are two keys).
using HeaderListMap = std::map<std::string, std::vector<std::string>>;

struct CallResourceRequest {
  backend::PluginContext PluginContext{};
  std::string Path{};
  std::string Method{};
  std::string URL{};
  HeaderListMap Headers{};
  std::string Body{};

  // Stores the one-element list [value] under `name` exactly as given.
  void SetHTTPHeader(std::string_view name, std::string value);
  // Removes the first key whose canonical form is that of `name`.
  void DeleteHTTPHeader(std::string_view name);
  // A new header map with the values of every key appended, in order, under
  // the key's canonical form; keys that differ only in case are merged.
  platform::http::Header GetHTTPHeaders() const;
  // The first value of `name` in GetHTTPHeaders(), or "".
  std::string GetHTTPHeader(std::string_view name) const;
};

struct CallResourceResponse {
  int Status = 0;
  HeaderListMap Headers{};
  std::string Body{};
};

// How a resource handler answers: each Send becomes one message of the
// call's response stream, sent at once.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& response) = 0;
};

// A plain function as a sender.
class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  using Func = std::function<base::Error(const CallResourceResponse&)>;
  explicit CallResourceResponseSenderFunc(Func fn) : fn_(std::move(fn)) {}
  base::Error Send(const CallResourceResponse& response) override { return fn_(response); }

 private:
  Func fn_;
};

}  // namespace runtime::backend
