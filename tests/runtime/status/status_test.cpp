/*
 * Checks how errors are marked as caused by the plugin or by something downstream, and how that
 * mark reaches a peer. A mark wraps an inner error; the classifiers search the whole chain for
 * marks, timeouts and cancellations, and the result is attached to a gRPC status as an ErrorInfo
 * detail. Separately, a context can carry a slot for the source, which must be set up with
 * InitSource before it can be changed. Most cases are table rows, with a trace naming the row that
 * failed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "runtime/status/classify.h"
#include "runtime/status/context_source.h"
#include "runtime/status/error_with_source.h"
#include "runtime/status/grpc_status.h"
#include "runtime/status/net_error.h"

namespace runtime::status {
namespace {

// Matching is exact and case-sensitive. Text that is not a known source is invalid but still reads
// as "plugin", so String() alone cannot show that the input was wrong.
TEST(SourceTest, ValidityAndText) {
  struct Case {
    const char* text;
    bool valid;
    const char* string;
  };
  const Case cases[] = {
      {"plugin", true, "plugin"},  {"downstream", true, "downstream"},
      {"Plugin", false, "plugin"}, {"DOWNSTREAM", false, "plugin"},
      {"", false, "plugin"},       {"upstream", false, "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Source s(c.text);
    EXPECT_EQ(s.IsValid(), c.valid);
    EXPECT_EQ(s.String(), c.string);
  }
  EXPECT_EQ(DefaultSource, SourcePlugin);
}

TEST(ErrorWithSourceTest, KeepsTextAndWrapsInner) {
  // Kept in a variable because the checks below look for this same error inside the wrapper, not
  // just for equal text.
  base::Error inner = base::Error::New("upstream said no");
  base::Error err = DownstreamError(inner);
  EXPECT_EQ(err.Message(), "upstream said no");
  EXPECT_TRUE(base::Is(err, inner));
  const auto* ews = base::As<ErrorWithSource>(err);
  ASSERT_NE(ews, nullptr);
  EXPECT_EQ(ews->Source(), SourceDownstream);
  EXPECT_EQ(ews->ErrorSource(), SourceDownstream);
  EXPECT_TRUE(ews->Unwrap().SameAs(inner));

  // Marking a null error gives a null error, so a success does not turn into a failure by being
  // marked.
  EXPECT_FALSE(DownstreamError(base::Error()));

  // A capitalised source is carried as given but reads as "plugin".
  base::Error odd = NewErrorWithSource(inner, Source("Plugin"));
  EXPECT_EQ(base::As<ErrorWithSource>(odd)->Source().String(), "plugin");
  EXPECT_FALSE(base::As<ErrorWithSource>(odd)->Source().IsValid());
}

TEST(ErrorWithSourceTest, ChainSearchMatchesAnySourcedErrorWithTheSameSource) {
  // Outer mark "plugin" over an inner "downstream" mark: both are found.
  base::Error err =
      base::Errorf("query failed: %w",
                   PluginError(base::Errorf("fetch: %w", DownstreamError(base::Error::New("x")))));
  EXPECT_TRUE(HasErrorSource(err, SourcePlugin));
  EXPECT_TRUE(HasErrorSource(err, SourceDownstream));
  // An unmarked error matches no source, not even the default one: the search looks for marks and
  // does not fall back.
  EXPECT_FALSE(HasErrorSource(base::Error::New("plain"), SourcePlugin));
  // The inner downstream mark decides, even though a plugin mark is wrapped around it.
  EXPECT_TRUE(IsDownstreamError(err));
}

// Runs both classifiers over the same errors. In these rows each cancelled error also counts as
// downstream, but not the reverse: a timeout is downstream without being cancelled. Network errors
// count only when their timeout flag is set, and a plugin mark does not hide a cancellation
// beneath it.
TEST(ClassifyTest, DownstreamAndCancelled) {
  const base::Error plain = base::Error::New("boom");
  struct Case {
    const char* name;
    base::Error err;
    bool downstream;
    bool cancelled;
  };
  const Case cases[] = {
      {"null", base::Error(), false, false},
      {"plain", plain, false, false},
      {"plugin mark", PluginError(plain), false, false},
      {"downstream mark", DownstreamError(plain), true, false},
      {"wrapped downstream mark", base::Errorf("outer: %w", DownstreamError(plain)), true, false},
      {"context deadline", base::Errorf("call: %w", base::DeadlineExceeded()), true, false},
      {"i/o deadline", base::Errorf("read: %w", ErrIODeadlineExceeded()), true, false},
      {"net timeout", base::Error::WithPayload(NetOpError{"dial", true}, "dial tcp: timeout"), true,
       false},
      {"net error, no timeout", base::Error::WithPayload(NetOpError{"dial", false}, "dial tcp"),
       false, false},
      {"url timeout",
       base::Error::WithPayload(URLError{"Get", "http://x", true}, "Get \"http://x\": timeout"),
       true, false},
      {"context canceled", base::Errorf("wait: %w", base::Canceled()), true, true},
      {"plugin mark over cancel", PluginError(base::Errorf("x: %w", base::Canceled())), true, true},
      {"grpc cancelled", GrpcStatusError(grpc::Status(grpc::StatusCode::CANCELLED, "gone")), true,
       true},
      {"grpc unavailable", GrpcStatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
  }
}

TEST(NetErrorTest, SystemErrorTextsInLowerCase) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {ECONNREFUSED, "connection refused"},
      {EACCES, "permission denied"},
      {ENETUNREACH, "network is unreachable"},
  };
  // The expected texts are in lower case throughout, whereas strerror in glibc starts with a
  // capital, as in "No such file or directory".
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
}

TEST(ClassifyTest, GrpcStatusErrorText) {
  // The code is spelled "Canceled" in the text, with one l, unlike the C++ enumerator CANCELLED.
  EXPECT_EQ(GrpcStatusError(grpc::Status(grpc::StatusCode::CANCELLED, "gone")).Message(),
            "rpc error: code = Canceled desc = gone");
  // An error without a gRPC status gives no code at all, which keeps it distinct from one whose
  // code is UNKNOWN.
  EXPECT_EQ(GrpcCodeOf(base::Error::New("x")), std::nullopt);
}

// Reads the errorSource metadata back from a status's binary details, the way
// a peer would.
std::string ErrorSourceDetail(const grpc::Status& st) {
  // The binary details of a gRPC status hold a serialized google.rpc.Status. Each failed step
  // returns its own text in angle brackets, so a mismatch in the caller shows where decoding
  // stopped.
  google::rpc::Status details;
  if (!details.ParseFromString(st.error_details())) return "<unparsable>";
  if (details.details_size() != 1)
    return "<details: " + std::to_string(details.details_size()) + ">";
  google::rpc::ErrorInfo info;
  if (!details.details(0).UnpackTo(&info)) return "<not ErrorInfo>";
  // The source must be the only content: a filled reason or domain, or a second metadata entry, is
  // reported as a difference.
  if (!info.reason().empty() || !info.domain().empty() || info.metadata_size() != 1) {
    return "<extra fields>";
  }
  return info.metadata().at("errorSource");
}

// Errors that classify as downstream get that source even under a plugin mark, and a plain error
// gets no status at all.
TEST(GrpcStatusTest, AttachesTheSource) {
  const base::Error plain = base::Error::New("boom");
  struct Case {
    const char* name;
    base::Error err;
    const char* source;  // nullptr: passed on unchanged
  };
  const Case cases[] = {
      {"downstream mark", DownstreamError(plain), "downstream"},
      {"plugin mark", PluginError(plain), "plugin"},
      {"plugin mark over cancel", PluginError(base::Errorf("x: %w", base::Canceled())),
       "downstream"},
      {"grpc cancelled", GrpcStatusError(grpc::Status(grpc::StatusCode::CANCELLED, "c")),
       "downstream"},
      {"timeout", base::Errorf("t: %w", base::DeadlineExceeded()), "downstream"},
      {"plain", plain, nullptr},
      {"null", base::Error(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<grpc::Status> st = StatusWithErrorSource(c.err);
    if (c.source == nullptr) {
      EXPECT_FALSE(st.has_value());
      // ErrorSourceOf must agree that there is nothing to attach.
      EXPECT_EQ(ErrorSourceOf(c.err), std::nullopt);
      continue;
    }
    ASSERT_TRUE(st.has_value());
    // The code is UNKNOWN in each of these rows, also for the cancelled and timed-out errors; what
    // the peer learns about the cause is in the detail.
    EXPECT_EQ(st->error_code(), grpc::StatusCode::UNKNOWN);
    // The full error text is kept, so the "grpc cancelled" row sends "rpc error: code = Canceled
    // desc = c".
    EXPECT_EQ(st->error_message(), c.err.Message());
    EXPECT_EQ(ErrorSourceDetail(*st), c.source);
  }
}

TEST(ContextSourceTest, SlotIsPerCallAndShared) {
  base::Context bare;
  // Without a slot, reading falls back to the default source, while writing returns an error.
  EXPECT_EQ(SourceFromContext(bare), SourcePlugin);
  EXPECT_EQ(WithDownstreamSource(bare).Message(), "no error source slot in context");

  base::Context call1 = InitSource(bare);
  // Both calls start from the same parent but get separate slots, which is what keeps them
  // independent below.
  base::Context call2 = InitSource(bare);
  // The child shares the slot of call1. The thread below works on its own copy of the child
  // context and is joined before the reads, so the change is complete by then.
  auto [child, cancel] = base::WithCancel(call1);
  // A change made through a derived context is seen by the whole call.
  std::thread([ctx = child] { EXPECT_FALSE(WithDownstreamSource(ctx)); }).join();
  EXPECT_EQ(SourceFromContext(call1), SourceDownstream);
  EXPECT_EQ(SourceFromContext(call2), SourcePlugin);
  cancel();
}

}  // namespace
}  // namespace runtime::status
