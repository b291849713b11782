/*
 * Builds the layered errors of AWS calls and reads codes, messages and request IDs out of error
 * answers. The parsers turn a JSON or XML body into an ApiError; the New functions give each layer
 * a payload to match on and a text that already contains the text of its cause. ErrorCode goes the
 * other way, from a finished error back to the service's code. RedactSecret works on plain text,
 * apart from the error values.
 */
#include "platform/aws/errors.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace platform::aws {

base::Error NewApiError(std::string code, std::string message) {
  // The text is formatted before the strings are moved into the payload; afterwards they would be
  // unspecified.
  std::string text = base::Sprintf("api error %s: %s", code, message);
  return base::Error::WithPayload(ApiError{std::move(code), std::move(message)}, std::move(text));
}

base::Error NewResponseError(int status, std::string request_id, base::Error cause) {
  std::string text = base::Sprintf("https response error StatusCode: %d, RequestID: %s, %s", status,
                                   request_id, cause.Message());
  return base::Error::WithPayload(ResponseError{status, std::move(request_id)}, std::move(text),
                                  std::move(cause));
}

base::Error NewOperationError(std::string_view service_id, std::string_view operation,
                              base::Error cause) {
  // With the inner layers this reads, for example, "operation error STS: GetCallerIdentity, https
  // response error StatusCode: 403, RequestID: r1, api error AccessDenied: no".
  std::string text =
      base::Sprintf("operation error %s: %s, %s", service_id, operation, cause.Message());
  return base::Error::WithPayload(OperationError{std::string(service_id), std::string(operation)},
                                  std::move(text), std::move(cause));
}

namespace {

constexpr std::string_view kUnknownError = "UnknownError";

// "aws.protocoltests#FooError:http://internal" -> "FooError".
std::string SanitizeCode(std::string_view code) {
  // The colon is cut first, so that a '#' inside the URL after it cannot be taken for the
  // namespace separator.
  if (auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (auto hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return std::string(base::TrimSpace(code));
}

}  // namespace

ApiError ParseJsonError(std::string_view body, std::string_view header_type) {
  ApiError out;
  // A code from the header wins; the body's code is looked at only while this is empty.
  std::string code = SanitizeCode(header_type);
  bool have_message = false;
  // With exceptions off, a malformed body gives a discarded value, which is not an object, so the
  // loop is skipped and the fallback below applies.
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                             /*allow_exceptions=*/false);
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_string()) continue;
      std::string lower = base::ToLower(key);
      // Keys come in sorted byte order, so "Code" is seen before "__type", and "__type" before
      // "code". A value that sanitizes to nothing leaves the code open for a later key.
      if (code.empty() && (key == "__type" || lower == "code")) {
        code = SanitizeCode(value.get_ref<const std::string&>());
      } else if (!have_message && (lower == "message" || lower == "errormessage")) {
        out.Message = value.get<std::string>();
        have_message = true;
      }
    }
  }
  if (code.empty()) {
    out.Code = std::string(kUnknownError);
    // A message found without a code is kept. A code without a message leaves the message empty.
    if (!have_message) out.Message = std::string(kUnknownError);
  } else {
    out.Code = std::move(code);
  }
  return out;
}

namespace {

pugi::xml_node FindErrorNode(const pugi::xml_document& doc) {
  // <ErrorResponse><Error>...</Error></ErrorResponse>, or
  // <Response><Errors><Error>...</Error></Errors></Response>.
  return doc.find_node(
      [](pugi::xml_node n) { return std::string_view(n.name()) == "Error" && n.child("Code"); });
}

}  // namespace

ApiError ParseXmlError(std::string_view body) {
  ApiError out;
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    if (pugi::xml_node err = FindErrorNode(doc)) {
      out.Code = SanitizeCode(err.child("Code").text().get());
      // A missing Message element reads as an empty string in pugixml, so no separate test is
      // needed.
      out.Message = err.child("Message").text().get();
    }
  }
  if (out.Code.empty()) {
    out.Code = std::string(kUnknownError);
    if (out.Message.empty()) out.Message = std::string(kUnknownError);
  }
  return out;
}

std::string XmlRequestID(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return {};
  }
  // Takes the first match in document order at any depth, since the element may sit beside or
  // inside the error.
  pugi::xml_node n = doc.find_node([](pugi::xml_node x) {
    std::string_view name = x.name();
    return name == "RequestId" || name == "RequestID";
  });
  return n ? std::string(base::TrimSpace(n.text().get())) : std::string();
}

std::string ErrorCode(const base::Error& err) {
  const ApiError* api = base::As<ApiError>(err);
  return api ? api->Code : std::string();
}

void RedactSecret(std::string& text, std::string_view secret) {
  // This also stops an empty secret, which would match at every position and keep the loop below
  // running forever.
  if (secret.size() < 4) return;
  constexpr std::string_view kRedacted = "[redacted]";
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), kRedacted);
    // Searching resumes after the replacement; otherwise the secret "redacted" would be found
    // inside "[redacted]" again and again.
    pos += kRedacted.size();
  }
}

}  // namespace platform::aws
