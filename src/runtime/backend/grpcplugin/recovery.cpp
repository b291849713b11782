/*
 * Turns an exception thrown while serving a call into a logged gRPC status. RunRecovered runs the
 * method and passes whatever escapes to handlePanic, which gets its text from FaultText; a
 * std::runtime_error("boom") ends as UNKNOWN with "panic triggered: boom".
 */
#include "runtime/backend/grpcplugin/recovery.h"

#include <cxxabi.h>

#include <string>
#include <typeinfo>

#include "base/stacktrace.h"
#include "runtime/backend/grpcplugin/status_mapping.h"
#include "runtime/log/logger.h"

namespace runtime::backend::grpcplugin {

namespace {

// The natural text of a fault value: an exception's message, a thrown text
// itself, an error's text, or the name of the thrown type.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const base::Error& e) {
    return e.Message();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Exceptions from outside C++ have no type information. For others the type name is demangled,
    // so a thrown int reads "int".
    if (type == nullptr) return "unknown fault";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type->name();
    std::free(name);
    return text;
  }
}

}  // namespace

grpc::Status handlePanic(std::exception_ptr fault) {
  // Fetched before FaultText, which throws the fault again to find its type.
  std::string stack = base::LastThrowStack();
  std::string text = FaultText(std::move(fault));
  log::DefaultLogger()->Error("panic triggered", {"error", text, "stack", stack});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + text);
}

grpc::Status RunRecovered(const std::function<base::Error()>& method) {
  try {
    // The conversion is inside the try as well, so an exception from it is handled like one from
    // the method.
    return ToGrpcStatus(method());
  } catch (...) {
    return handlePanic(std::current_exception());
  }
}

}  // namespace runtime::backend::grpcplugin
