/*
 * Checks how error bodies become an ApiError and how errors are layered. The JSON and XML parsers
 * must return a usable code for any of the listed inputs, even empty or broken ones, and the
 * layered error must keep each inner part reachable.
 */
#include "platform/aws/errors.h"

#include <gtest/gtest.h>

namespace platform::aws {
namespace {

TEST(ErrorBodies, Json) {
  struct Case {
    std::string body, header, code, message;
  };
  // The code is cut to its bare name: text up to "#" goes, as does the header's text from ":" on.
  // The message may be spelled message, Message or errorMessage. A parsed object without a message
  // leaves it empty, while an unparsable body gives UnknownError for both. A code that is not a
  // string is ignored, but the message beside it is kept.
  const Case cases[] = {
      {R"({"__type":"com.amazon.coral.service#AccessDeniedException","message":"no"})", "",
       "AccessDeniedException", "no"},
      {R"({"code":"ValidationException","Message":"bad"})", "", "ValidationException", "bad"},
      {R"({"message":"from body"})", "ResourceNotFoundException:http://internal.amazon.com/",
       "ResourceNotFoundException", "from body"},
      {R"({"__type":"X","errorMessage":"alt"})", "", "X", "alt"},
      {R"({"__type":"X"})", "", "X", ""},
      {"", "", "UnknownError", "UnknownError"},
      {"not json", "", "UnknownError", "UnknownError"},
      {R"(["__type"])", "", "UnknownError", "UnknownError"},
      {R"({"__type":5,"message":"m"})", "", "UnknownError", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiError e = ParseJsonError(c.body, c.header);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
  }
}

TEST(ErrorBodies, Xml) {
  struct Case {
    std::string body, code, message, request_id;
  };
  // Two layouts are accepted, with Error directly under the root or inside Errors, and the request
  // ID as RequestId or RequestID. Truncated XML yields no partial result.
  const Case cases[] = {
      {"<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>m</Message>"
       "</Error><RequestId>r1</RequestId></ErrorResponse>",
       "AccessDenied", "m", "r1"},
      {"<Response><Errors><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
       "</Errors><RequestID>r2</RequestID></Response>",
       "Throttling", "Rate exceeded", "r2"},
      {"<html><body>Bad gateway</body></html>", "UnknownError", "UnknownError", ""},
      {"", "UnknownError", "UnknownError", ""},
      {"<ErrorResponse><Error><Code>", "UnknownError", "UnknownError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiError e = ParseXmlError(c.body);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(XmlRequestID(c.body), c.request_id);
  }
}

TEST(ErrorValues, LayersStayReachable) {
  // Built from the inside out: API error, HTTP response, operation. The text reads from the
  // outside in, and As finds a layer at any depth.
  base::Error err = NewOperationError(
      "amp", "ListWorkspaces",
      NewResponseError(403, "rid", NewApiError("AccessDeniedException", "denied")));
  EXPECT_EQ(err.Message(),
            "operation error amp: ListWorkspaces, https response error StatusCode: 403, RequestID: "
            "rid, api error AccessDeniedException: denied");
  ASSERT_NE(base::As<OperationError>(err), nullptr);
  EXPECT_EQ(base::As<OperationError>(err)->Operation, "ListWorkspaces");
  ASSERT_NE(base::As<ResponseError>(err), nullptr);
  EXPECT_EQ(base::As<ResponseError>(err)->RequestID, "rid");
  EXPECT_EQ(ErrorCode(err), "AccessDeniedException");
}

}  // namespace
}  // namespace platform::aws
