// The wire forms every service client shares: reading AWS answers (JSON
// documents of the json and rest-json protocols, XML documents of the query
// protocol, with absent or mistyped members read as empty), the paging
// members of list requests, and the typed call every operation goes through.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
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

// How a list operation names its paging members: the page size, and the
// token of the page to read, under which its answer carries the next page's
// token. They are written in the order the service's model lists them.
struct Paging {
  std::string_view max_results;
  std::string_view next_token;
  // The model lists the token before the page size.
  bool token_first = false;
};

// Writes the paging members that are set into the open JSON object of `w`.
void WritePaging(base::JsonWriter& w, const Paging& paging,
                 const std::optional<int32_t>& max_results,
                 const std::optional<std::string>& next_token);
// Adds the paging members that are set to query or form parameters.
void WritePaging(std::vector<std::pair<std::string, std::string>>& params, const Paging& paging,
                 const std::optional<int32_t>& max_results,
                 const std::optional<std::string>& next_token);

namespace detail {

// T of a base::Result<T>; any other type stays as it is.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<base::Result<T>> {
  using type = T;
};
template <class T>
inline constexpr bool kIsResult = !std::is_same_v<typename Unwrapped<T>::type, T>;

// Runs `op`, parses its answer's body with `parse` and makes the output of
// the document with `read`.
template <class Parse, class Read>
auto Call(const ServiceClient& client, const base::Context& ctx, const OperationRequest& op,
          const Parse& parse, const Read& read) {
  using Document = typename std::invoke_result_t<const Parse&, std::string_view>::value_type;
  using Made = std::invoke_result_t<const Read&, const Document&>;
  using Output = base::Result<typename Unwrapped<Made>::type>;
  auto resp = client.Invoke(ctx, op);
  if (!resp) return Output(base::Fail(resp.error()));
  auto doc = parse(resp->body);
  if (!doc) {
    return Output(base::Fail(client.DeserializationError(op.Name, *resp, doc.error().Message())));
  }
  if constexpr (kIsResult<Made>) {
    Made out = read(std::as_const(*doc));
    if (!out) {
      return Output(base::Fail(client.DeserializationError(op.Name, *resp, out.error().Message())));
    }
    return out;
  } else {
    return Output(read(std::as_const(*doc)));
  }
}

}  // namespace detail

// The typed call every operation of a service client goes through, one per
// kind of answer: it runs the operation, reads the answer's document and
// hands it to `read`, which makes the operation's output of it. A `read`
// that returns a base::Result may fail; the answer is then unreadable, as
// one that does not parse is, and both are reported the same way
// everywhere: the client's deserialization error.

// A json or rest-json operation; `read` takes the answer's object
// (const Json&).
template <class Read>
auto CallJson(const ServiceClient& client, const base::Context& ctx, const OperationRequest& op,
              const Read& read) {
  return detail::Call(client, ctx, op, ParseJsonObject, read);
}

// A query-protocol operation; `read` takes the answer's <Result> element
// (pugi::xml_node), which lives until `read` returns.
template <class Read>
auto CallXml(const ServiceClient& client, const base::Context& ctx, const OperationRequest& op,
             const Read& read) {
  pugi::xml_document doc;
  auto parse = [&doc, &op](std::string_view body) { return XmlResult(doc, body, op.Name); };
  return detail::Call(client, ctx, op, parse, read);
}

}  // namespace platform::aws::wire
