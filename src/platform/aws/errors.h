// The error values of AWS operations, in the official SDKs' wording:
//   operation error SERVICE: OPERATION, CAUSE
//   https response error StatusCode: N, RequestID: ID, api error CODE: MESSAGE
// Each layer is an error with a payload, so callers can match it with As<T>.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::aws {

// The service's own error, as parsed from an error answer.
struct ApiError {
  std::string Code{};
  std::string Message{};
};

// An error status answer.
struct ResponseError {
  int StatusCode = 0;
  std::string RequestID{};
};

struct OperationError {
  std::string ServiceID{};
  std::string Operation{};
};

base::Error NewApiError(std::string code, std::string message);
base::Error NewResponseError(int status, std::string request_id, base::Error cause);
base::Error NewOperationError(std::string_view service_id, std::string_view operation,
                              base::Error cause);

// The code and message of an error answer, by protocol. `header_type` is the
// X-Amzn-ErrorType header (may be empty). Both never fail: unreadable bodies
// give the code "UnknownError" and that code as message.
ApiError ParseJsonError(std::string_view body, std::string_view header_type);
ApiError ParseXmlError(std::string_view body);
// The request ID an XML error body carries, or empty.
std::string XmlRequestID(std::string_view body);

// The AWS error code of `err` or what it wraps, or empty.
std::string ErrorCode(const base::Error& err);

// Replaces every occurrence of `secret` in `text` with "[redacted]", so that
// an answer that echoes a secret can become an error text. A secret shorter
// than four characters is left alone: it would match ordinary text.
void RedactSecret(std::string& text, std::string_view secret);

}  // namespace platform::aws
