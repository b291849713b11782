// Reading AWS answers: JSON documents (json and rest-json protocols) and XML
// documents (query protocol), with absent or mistyped members read as empty.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"

namespace platform::aws::wire {

using Json = nlohmann::json;

// The answer's top-level object; an empty body reads as {}. Fails for text
// that is not one JSON object.
base::Result<Json> ParseJsonObject(std::string_view body);

std::string Str(const Json& obj, std::string_view key);
std::optional<std::string> OptStr(const Json& obj, std::string_view key);
int32_t Int(const Json& obj, std::string_view key);
bool Bool(const Json& obj, std::string_view key);
// The members of an array member; absent or mistyped reads as empty.
std::vector<const Json*> Array(const Json& obj, std::string_view key);
// An object member; absent or mistyped reads as an empty object.
const Json& Object(const Json& obj, std::string_view key);
std::map<std::string, std::string> StringMap(const Json& obj, std::string_view key);
std::vector<std::string> StringArray(const Json& obj, std::string_view key);

// A timestamp member: epoch seconds (number) or ISO 8601 text.
std::optional<WallClock::time_point> Time(const Json& obj, std::string_view key);
std::optional<WallClock::time_point> ParseIso8601(std::string_view s);

// The <Result> element of a query-protocol answer,
// <OpResponse><OpResult>...</OpResult></OpResponse>. Fails for text that is
// not XML or lacks the element.
base::Result<pugi::xml_node> XmlResult(pugi::xml_document& doc, std::string_view body,
                                       std::string_view operation);
std::string XmlStr(pugi::xml_node parent, const char* name);
std::optional<std::string> XmlOptStr(pugi::xml_node parent, const char* name);

// The two ways an operation's answer is read, one per kind of answer: every
// service client calls its operations through these, so that an answer that
// cannot be read is reported the same way everywhere.

// Runs a json or rest-json operation and reads its answer's object.
base::Result<Json> InvokeJson(const ServiceClient& client, const base::Context& ctx,
                              const OperationRequest& op);

// Runs a query-protocol operation and reads its answer's <Result> element,
// which lives as long as `doc`.
base::Result<pugi::xml_node> InvokeXml(const ServiceClient& client, const base::Context& ctx,
                                       const OperationRequest& op, pugi::xml_document& doc);

}  // namespace platform::aws::wire
