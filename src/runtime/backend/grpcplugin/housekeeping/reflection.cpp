/*
 * Answers gRPC server-reflection calls from the descriptors generated into the process and from
 * the registry of served services. Each ServerReflectionInfo call creates a ReflectionReactor,
 * whose AnswerAll loop reads a request, builds its response with Answer and writes it before
 * reading the next. OnReadDone carries the outcome of each read from gRPC into that loop. A failed
 * lookup becomes an error response within the stream, so the client can keep asking on the same
 * call.
 */
#include "runtime/backend/grpcplugin/housekeeping/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>

#include "runtime/backend/grpcplugin/threaded_reactor.h"

namespace runtime::backend::grpcplugin::housekeeping {

namespace {

namespace pb = google::protobuf;

// The answer to one request. Both protocol versions have the same messages
// under different packages, so the answering is written once for both.
template <class Request, class Response>
Response Answer(const Request& request, const ServiceRegistry& served) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Response response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // The error and the answers belong to one oneof, where setting a member clears the others, so
  // each case below fills exactly one of them.
  auto fail = [&](grpc::StatusCode code, const char* message) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int32_t>(code));
    error->set_error_message(message);
  };
  // A file with everything it imports, directly or not, each once: a client
  // can then build the file without asking again.
  auto send_file = [&](const pb::FileDescriptor* file) {
    auto* out = response.mutable_file_descriptor_response();
    std::set<const pb::FileDescriptor*> seen;
    std::vector<const pb::FileDescriptor*> todo{file};
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      // A file can be queued more than once, and this check drops the repeats. If A imports B and
      // C, and B imports C, the queue yields A, B, C and then a second C that is skipped.
      if (!seen.insert(f).second) continue;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      // Pushed last to first because the vector is popped from its end, so imports are visited in
      // their declared order.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  };

  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      if (const auto* file = pool->FindFileByName(request.file_by_filename())) {
        send_file(file);
      } else {
        fail(grpc::StatusCode::NOT_FOUND, "File not found.");
      }
      break;
    case Request::kFileContainingSymbol:
      if (const auto* file = pool->FindFileContainingSymbol(request.file_containing_symbol())) {
        send_file(file);
      } else {
        fail(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      }
      break;
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      // An unknown containing type skips the lookup by number and gets the same answer as an
      // unknown extension number.
      const auto* field =
          type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (field) {
        send_file(field->file());
      } else {
        fail(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType:
      if (const auto* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type())) {
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* out = response.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        // A known type without extensions is still a success: the response carries its name and an
        // empty list of numbers.
        for (const auto* field : extensions) out->add_extension_number(field->number());
      } else {
        fail(grpc::StatusCode::NOT_FOUND, "Type not found.");
      }
      break;
    case Request::kListServices: {
      auto* out = response.mutable_list_services_response();
      for (const auto& name : served.Services()) out->add_service()->set_name(name);
      break;
    }
    default:
      // Also reached when the request sets no member of the oneof, as an empty message does.
      fail(grpc::StatusCode::INVALID_ARGUMENT, "Unrecognized request type.");
      break;
  }
  return response;
}

// One reflection stream: every request read is answered in order, on a thread
// of the call's own, until the client stops sending or the call ends.
template <class Request, class Response>
class ReflectionReactor final
    : public ThreadedReactor<grpc::ServerBidiReactor<Request, Response>, Response> {
 public:
  ReflectionReactor(grpc::CallbackServerContext* server_context,
                    std::shared_ptr<const ServiceRegistry> served)
      : ThreadedReactor<grpc::ServerBidiReactor<Request, Response>, Response>(server_context) {
    // Run is called in the body, when the base and reads_ are already constructed, because
    // AnswerAll uses both from another thread. The lambda owns a reference to the registry, so the
    // answers do not depend on the service object's own.
    this->Run(NamedThread("reflection"),
              [this, served = std::move(served)] { return AnswerAll(*served); });
  }

  void OnReadDone(bool ok) override { reads_.Done(ok); }

 private:
  grpc::Status AnswerAll(const ServiceRegistry& served) {
    Request request;
    for (;;) {
      // Marked before StartRead, since OnReadDone may arrive on another thread before StartRead
      // has even returned. gRPC fills the request until then, so it is used only after Wait, and
      // one object serves every round.
      reads_.Started();
      this->StartRead(&request);
      if (!reads_.Wait()) break;
      if (!this->Write(Answer<Request, Response>(request, served))) break;
    }
    // The loop ends in the same way for a client that has finished sending and for a call that was
    // cancelled; the context tells them apart, and only the former ends with OK.
    if (this->context().Done()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    }
    return grpc::Status::OK;
  }

  OperationWaiter reads_;
};

}  // namespace

grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                        grpc::reflection::v1::ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* ctx) {
  return new ReflectionReactor<grpc::reflection::v1::ServerReflectionRequest,
                               grpc::reflection::v1::ServerReflectionResponse>(ctx, served_);
}

grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse>*
ReflectionV1AlphaService::ServerReflectionInfo(grpc::CallbackServerContext* ctx) {
  // Instantiates the same reactor with the v1alpha messages, so a change to Answer or AnswerAll
  // affects both versions.
  return new ReflectionReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                               grpc::reflection::v1alpha::ServerReflectionResponse>(ctx, served_);
}

}  // namespace runtime::backend::grpcplugin::housekeeping
