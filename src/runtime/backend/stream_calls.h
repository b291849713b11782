// Records of streams: subscribing to a stream path, publishing to it, and the
// packets a running stream sends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "runtime/backend/forwarded_headers.h"
#include "runtime/backend/plugin_context.h"

namespace runtime::backend {

// The outcome of a subscribe or publish; the numbers are those of the wire.
enum class StreamStatus : int { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };

// The fields and header accessors every stream request shares.
struct StreamRequest : ForwardedHeaderAccessors<StreamRequest> {
  backend::PluginContext PluginContext{};
  std::string Path{};
  // One JSON document, passed through.
  std::string Data{};
  ForwardedHeaderMap Headers{};
};

struct SubscribeStreamRequest : StreamRequest {};
struct PublishStreamRequest : StreamRequest {};
struct RunStreamRequest : StreamRequest {};

// Bytes held by reference, so "no initial data" differs from "empty data".
struct InitialData {
  std::string Data{};
};

struct SubscribeStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::shared_ptr<const backend::InitialData> InitialData{};
};

struct PublishStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::string Data{};
};

// One packet of a running stream: a JSON document, an encoded frame or raw bytes.
struct StreamPacket {
  std::string Data{};
};

}  // namespace runtime::backend
